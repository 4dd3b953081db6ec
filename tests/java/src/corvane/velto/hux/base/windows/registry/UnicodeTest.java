package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/**
 * Text beyond the Basic Multilingual Plane, NULs and unpaired surrogates,
 * between Java and a .reg file written by someone else (run on a UTF-8 and on
 * a UTF-16LE fixture).
 */
class UnicodeTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final String KEY = "Software\\\uD83D\uDE00Key";
    private static final String SUB = KEY + "\\Sub\uD834\uDD1E";

    @Test
    void namesAndDataFromTheFileReachJavaExactly() {
        RegistryKey key = Keys.user(KEY);
        assertTrue(key.exists());
        assertEquals("a\uD83D\uDE00b\uD834\uDD1Ecdefgh", key.getValue("Name\uD834\uDD1E").getData());
        assertEquals("\uD83D\uDE00", key.getValue("").getData());
        assertTrue(Keys.user("software\\\uD83D\uDE00KEY\\SUB\uD834\uDD1E").hasValue("plain"));
        assertFalse(Keys.user(SUB).hasSubkeys());
    }

    @Test
    void javaTextRoundTripsThroughTheFile() throws Exception {
        RegistryKey key = Keys.user(SUB);
        String[][] cases = {
            {"Plain", "\uD83D\uDE00 rewritten"},
            {"Nul", "a\u0000b"},
            {"Lone", "x\uD83Dy\uDE00"},
            {"New \uD834\uDD1E", "\uD834\uDD1E"},
        };
        for (String[] c : cases) {
            assertTrue(key.writeValue(c[0], c[1]), c[0]);
        }
        for (String[] c : cases) {
            assertEquals(c[1], key.getValue(c[0]).getData(), c[0]);
        }
        // A name the file cannot hold is refused rather than changed.
        assertFalse(key.writeValue("lone \uD83D", "x"));
        byte[] file = Files.readAllBytes(STORE);
        String text = file[0] == (byte) 0xFF
                ? new String(file, 2, file.length - 2, StandardCharsets.UTF_16LE)
                : new String(file, StandardCharsets.UTF_8);
        assertTrue(text.contains("\"New \uD834\uDD1E\"="), text);
        assertTrue(text.contains("\uD83D\uDE00 rewritten"), text);
    }
}
