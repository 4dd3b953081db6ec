package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * One line a person got wrong in the store: a JVM still reads every other key, its writes
 * answer false, the file is left as it is, and the JVM says once on standard error where the
 * file is broken and how to look at it.
 */
class BrokenStoreTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));

    @Test
    void aKeyLineLeftOpenCostsOnlyItself() throws Exception {
        List<String> lines = Files.readAllLines(STORE, StandardCharsets.UTF_8);
        String bad = "[HKEY_CURRENT_USER\\Software\\B";
        Files.write(STORE, Arrays.asList(bad, "\"x\"=\"1\""), StandardCharsets.UTF_8, StandardOpenOption.APPEND);
        byte[] before = Files.readAllBytes(STORE);
        String where = STORE + ":" + (lines.size() + 1) + ":" + (bad.length() + 1)
                + ": expected ']' at end of key line";

        ChildJvm reader = ChildJvm.run(null, "read", Keys.BASE, "Text");
        assertEquals(0, reader.exitCode, reader.output);
        assertTrue(reader.output.endsWith("\nhello"), reader.output);
        assertSaidOnce(reader.output, where);

        ChildJvm writer = ChildJvm.run(null, "write", Keys.BASE, "Text", "changed");
        assertTrue(writer.output.endsWith("\nfalse"), writer.output);
        assertSaidOnce(writer.output, where);
        assertArrayEquals(before, Files.readAllBytes(STORE));

        ChildJvm lost = ChildJvm.run(null, "read", "Software\\B", "x");
        assertTrue(lost.output.contains("Error opening registry key"), lost.output);
    }

    private static void assertSaidOnce(String output, String where) {
        int first = output.indexOf("VureDedovuzuZiv: ");
        assertTrue(first >= 0 && first == output.lastIndexOf("VureDedovuzuZiv: "), output);
        assertTrue(output.contains(where), output);
        assertTrue(output.contains("reg check"), output);
    }
}
