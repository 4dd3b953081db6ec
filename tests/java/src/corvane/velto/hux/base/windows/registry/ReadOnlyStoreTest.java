package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/** A store this process cannot write: writes answer false, reads still work. */
class ReadOnlyStoreTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));

    @Test
    void writesAnswerFalseAndReadsStillWork() throws Exception {
        byte[] before = Files.readAllBytes(STORE);
        if ("root".equals(System.getProperty("user.name"))) {
            // Root may write any file: ask as the unprivileged user instead.
            String whyNot = ChildJvm.whyNotAsOtherUser();
            assumeTrue(whyNot == null, () -> "cannot act as uid 65534: " + whyNot);
            File folder = STORE.getParent().toFile();
            folder.setReadable(true, false);
            folder.setExecutable(true, false);
            STORE.toFile().setReadable(true, false);
            ChildJvm writer = ChildJvm.run("65534", "write", Keys.BASE, "Text", "changed");
            assertEquals("false", writer.output);
            ChildJvm reader = ChildJvm.run("65534", "read", Keys.BASE, "Text");
            assertEquals("hello", reader.output);
        } else {
            File file = STORE.toFile();
            File folder = STORE.getParent().toFile();
            file.setWritable(false, false);
            folder.setWritable(false, false);
            try {
                RegistryKey key = Keys.user(Keys.BASE);
                assertFalse(key.writeValue("Text", "changed"));
                assertFalse(key.writeValue("Number", 1));
                assertEquals("hello", key.getValue("Text").getData());
            } finally {
                folder.setWritable(true, true);
                file.setWritable(true, true);
            }
        }
        assertEquals(new String(before, "UTF-8"), new String(Files.readAllBytes(STORE), "UTF-8"));
    }
}
