package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Four writer JVMs at once on one store, and a reader JVM polling all the while: no write
 * lost (read back by a fresh JVM), no value ever seen half-written. Values per writer come
 * from VDZ_MULTI_COUNT.
 */
class MultiProcessTest {
    private static final String KEY = "Software\\VdzLoad\\Multi";
    private static final int WRITERS = 4;

    @Test
    void concurrentWriterProcessesLoseNothingAndReadersSeeNoTornValue() throws Exception {
        String countText = System.getenv("VDZ_MULTI_COUNT");
        int count = countText == null || countText.isEmpty() ? 150 : Integer.parseInt(countText);
        Path stop = Paths.get(System.getenv("VDZ_TEST_WORK"), "stop-polling");

        Jvm reader = Jvm.start("poll", KEY, Integer.toString(WRITERS), Integer.toString(count), stop.toString());
        List<Jvm> writers = new ArrayList<>();
        for (int w = 0; w < WRITERS; w++) {
            writers.add(Jvm.start("write", KEY, Integer.toString(w), Integer.toString(count)));
        }
        for (Jvm writer : writers) {
            int status = writer.finish(300);
            assertEquals(0, status, writer.output());
            assertTrue(writer.output().contains("written " + count), writer.output());
        }
        Files.createFile(stop);
        assertEquals(0, reader.finish(60), reader.output());

        Jvm verifier = Jvm.start("verify", KEY, Integer.toString(WRITERS), Integer.toString(count));
        assertEquals(0, verifier.finish(120), verifier.output());
        System.out.printf("multi: writers=%d writes=%d %s%s", WRITERS, 2 * WRITERS * count,
                reader.output(), verifier.output());
    }
}
