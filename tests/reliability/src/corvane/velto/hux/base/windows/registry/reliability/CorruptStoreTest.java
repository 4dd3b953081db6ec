package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import corvane.velto.hux.base.windows.registry.RegistryException;
import corvane.velto.hux.base.windows.registry.RegistryKey;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import org.junit.jupiter.api.Test;

/**
 * A store broken by a hand edit while JVMs use it: every open fails, in this JVM and in a
 * new one, no write gets through and the file is never rewritten; once mended, all works
 * again without a restart.
 */
class CorruptStoreTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final String KEY = "Software\\VdzLoad\\T0";

    @Test
    void aBrokenStoreIsRefusedUntilMendedAndNeverRewritten() throws Exception {
        RegistryKey key = Driver.key(KEY);
        assertTrue(key.writeValue("Before", "kept"));
        byte[] good = Files.readAllBytes(STORE);

        Files.write(STORE, "\"Broken\"=dword:not-hex\n".getBytes(StandardCharsets.UTF_8), StandardOpenOption.APPEND);
        byte[] broken = Files.readAllBytes(STORE);
        assertTrue(Driver.within(3000, () -> !key.exists()), "the broken file is still taken");
        assertThrows(RegistryException.class, () -> key.getValue("Before"));
        assertFalse(key.writeValue("During", "lost"));
        assertFalse(key.writeValue("During", 1));
        Jvm other = Jvm.start("write", KEY, "7", "1");
        assertEquals(1, other.finish(60), other.output());
        assertArrayEquals(broken, Files.readAllBytes(STORE), "the broken file was rewritten");

        Files.write(STORE, good);
        assertTrue(Driver.within(3000, key::exists), "the mended file is not taken");
        assertEquals("kept", key.getValue("Before").getData());
        assertTrue(key.writeValue("After", "written"));
        Jvm fresh = Jvm.start("write", KEY, "7", "1");
        assertEquals(0, fresh.finish(60), fresh.output());
        assertEquals("written", key.getValue("After").getData());
    }
}
