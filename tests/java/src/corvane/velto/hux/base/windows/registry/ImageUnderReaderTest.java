package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import org.junit.jupiter.api.Test;

/**
 * The store's compiled image cut short by its owner under a running JVM that reads keys from
 * it: the keys it has not read yet come from the text, and the JVM lives on.
 */
class ImageUnderReaderTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final String MANY = Keys.BASE + "\\Many";
    private static final int KEYS = 2000;

    @Test
    void anImageCutShortUnderTheJvmIsReadAroundNotFaultedOn() throws Exception {
        // Before the library's first call here: a store large enough for an image.
        StringBuilder text = new StringBuilder("REGEDIT4\n");
        for (int i = 0; i < KEYS; i++) {
            text.append("\n[HKEY_CURRENT_USER\\").append(MANY).append("\\K").append(i).append("]\n")
                    .append("\"v\"=\"value ").append(i).append("\"\n");
        }
        Files.write(STORE, text.toString().getBytes(StandardCharsets.UTF_8));
        // Another process parses it and leaves the image beside it.
        ChildJvm child = ChildJvm.run(null, "read", MANY + "\\K1", "v");
        assertEquals("value 1", child.output);
        Path image = STORE.resolveSibling(STORE.getFileName() + ".image");
        assertTrue(Files.size(image) > 4096 * 4, "no image was made");

        // This JVM takes its keys from the image, then its owner cuts it short.
        assertEquals("value 0", Keys.user(MANY + "\\K0").getValue("v").getData());
        try (FileChannel channel = FileChannel.open(image, StandardOpenOption.WRITE)) {
            channel.truncate(4096);
        }
        for (int i = KEYS - 1; i >= 0; i -= 37) {
            assertEquals("value " + i, Keys.user(MANY + "\\K" + i).getValue("v").getData());
        }
    }
}
