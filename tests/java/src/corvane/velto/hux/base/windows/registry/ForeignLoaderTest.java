package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import org.junit.jupiter.api.Test;

/**
 * Runs in a JVM of its own, before anything has loaded the library: a class loader that cannot
 * see RegistryKey may not load it.
 */
class ForeignLoaderTest {
    @Test
    void aLoaderThatCannotSeeRegistryKeyIsRefused() throws Exception {
        String library = new File(System.getProperty("java.library.path"),
                System.mapLibraryName("VureDedovuzuZiv")).getAbsolutePath();
        URL foreign = new File(System.getenv("VDZ_FOREIGN_CLASSES")).toURI().toURL();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {foreign}, ClassLoader.getPlatformClassLoader())) {
            Method load = Class.forName("ForeignLoader", true, loader).getMethod("load", String.class);
            InvocationTargetException e = assertThrows(InvocationTargetException.class, () -> load.invoke(null, library));
            // The load hook leaves its failed lookup pending, and the JVM raises that link error.
            Throwable cause = e.getCause();
            assertTrue(cause instanceof LinkageError, String.valueOf(cause));
            assertEquals(NoClassDefFoundError.class, cause.getClass());
            assertEquals("corvane/velto/hux/base/windows/registry/RegistryKey", cause.getMessage());
        }
        // Refused, not loaded: the right loader can still load it and use it.
        assertTrue(new RegistryKey(RootKey.HKEY_CURRENT_USER, "").exists());
    }
}
