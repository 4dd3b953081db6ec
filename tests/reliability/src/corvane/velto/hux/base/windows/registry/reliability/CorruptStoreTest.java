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
 * A store broken by a hand edit while JVMs use it: the lines that parse are still read, in this
 * JVM and in a new one, no write gets through, the file is never rewritten, and the new JVM
 * says on standard error that the file is damaged; once mended, all works again without a
 * restart.
 */
class CorruptStoreTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final String KEY = "Software\\VdzLoad\\T0";

    @Test
    void aBrokenStoreIsReadButNotWrittenUntilMendedAndNeverRewritten() throws Exception {
        RegistryKey key = Driver.key(KEY);
        assertTrue(key.writeValue("Before", "kept"));
        byte[] good = Files.readAllBytes(STORE);

        Files.write(STORE, "\"Broken\"=dword:not-hex\n".getBytes(StandardCharsets.UTF_8), StandardOpenOption.APPEND);
        byte[] broken = Files.readAllBytes(STORE);
        // A write catches up with the file first: refused at once.
        assertFalse(key.writeValue("During", "lost"), "the broken file is still written");
        assertFalse(key.writeValue("During", 1));
        assertTrue(key.exists());
        assertEquals("kept", key.getValue("Before").getData());
        assertThrows(RegistryException.class, () -> key.getValue("Broken"));
        Jvm other = Jvm.start("write", KEY, "7", "1");
        assertEquals(1, other.finish(60), other.output());
        assertTrue(other.output().contains("is damaged"), other.output());
        assertArrayEquals(broken, Files.readAllBytes(STORE), "the broken file was rewritten");

        Files.write(STORE, good);
        assertTrue(Driver.within(3000, () -> key.writeValue("After", "written")), "the mended file is not taken");
        assertEquals("kept", key.getValue("Before").getData());
        Jvm fresh = Jvm.start("write", KEY, "7", "1");
        assertEquals(0, fresh.finish(60), fresh.output());
        assertEquals("written", key.getValue("After").getData());
    }
}
