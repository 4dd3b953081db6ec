package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import corvane.velto.hux.base.windows.registry.RegistryKey;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * A store big enough to get a compiled image beside it: fresh JVMs answer from the image as
 * they would from the text, and every change the image does not hold is seen anyway: a write
 * of this JVM, an edit of the file in place of the same size, a damaged image, a deleted one.
 */
class StoreImageTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final Path IMAGE = Paths.get(STORE + ".image");
    private static final int KEYS = 3000;

    @Test
    void freshJvmsAnswerAsTheTextSaysWhateverBecameOfTheImage() throws Exception {
        StringBuilder text = new StringBuilder("REGEDIT4\n");
        for (int i = 0; i < KEYS; i++) {
            text.append(String.format("\n[HKEY_CURRENT_USER\\Software\\VdzImage\\K%04d]\n\"Text\"=\"value %04d\"\n"
                    + "\"Number\"=dword:%08x\n", i, i, i));
        }
        Files.write(STORE, text.toString().getBytes(StandardCharsets.UTF_8));

        // The first JVM parses the text and leaves the image; the next answers from it.
        expect("K1500", "Text", "s:value 1500");
        assertTrue(Files.isRegularFile(IMAGE), "no image after the first JVM");
        expect("K2999", "Number", "d:2999");

        // Appended after the point the image covers.
        assertTrue(Driver.key("Software\\VdzImage\\K0007").writeValue("Text", "written here"));
        expect("K0007", "Text", "s:written here");

        // Edited in place, the same size, not through the store.
        byte[] bytes = Files.readAllBytes(STORE);
        String edited = new String(bytes, StandardCharsets.UTF_8).replace("value 2000", "VALUE 2000");
        assertEquals(bytes.length, edited.getBytes(StandardCharsets.UTF_8).length);
        Files.write(STORE, edited.getBytes(StandardCharsets.UTF_8), StandardOpenOption.TRUNCATE_EXISTING);
        expect("K2000", "Text", "s:VALUE 2000");
        RegistryKey here = Driver.key("Software\\VdzImage\\K2000");
        assertTrue(Driver.within(3000, () -> "VALUE 2000".equals(here.getValue("Text").getData())),
                "this JVM does not see the edit");

        // A damaged image (the records past its header scrambled): the text answers.
        assertTrue(Files.isRegularFile(IMAGE), "no image made again after the edit");
        byte[] image = Files.readAllBytes(IMAGE);
        for (int i = 256; i < image.length; i += 7) {
            image[i] ^= 0x5A;
        }
        Files.write(IMAGE, image, StandardOpenOption.TRUNCATE_EXISTING);
        expect("K1234", "Text", "s:value 1234");
        expect("K2000", "Text", "s:VALUE 2000");

        // Deleted: nothing is lost.
        Files.deleteIfExists(IMAGE);
        expect("K0007", "Text", "s:written here");
        assertFalse(new String(Files.readAllBytes(STORE), StandardCharsets.UTF_8).contains("value 2000"),
                "the edit was undone");
    }

    /** A fresh JVM finds the value as given (Driver's encoding: s:TEXT or d:NUMBER). */
    private static void expect(String key, String name, String encoded) throws Exception {
        Path expectation = Files.createTempFile(STORE.getParent(), "expect", ".txt");
        Files.write(expectation, List.of(name + "\t" + encoded), StandardCharsets.UTF_8);
        Jvm jvm = Jvm.start("expect", "Software\\VdzImage\\" + key, expectation.toString());
        assertEquals(0, jvm.finish(60), key + " " + name + " in a fresh JVM:\n" + jvm.output());
        Files.delete(expectation);
    }
}
