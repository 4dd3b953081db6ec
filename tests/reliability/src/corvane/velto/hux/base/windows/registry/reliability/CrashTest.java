package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import org.junit.jupiter.api.Test;

/**
 * Writer JVMs killed with SIGKILL at random moments, over and over on one store: after each
 * kill the store still loads, in a fresh process, and holds every write that writeValue had
 * acknowledged. The writers overwrite a few names again and again, so the store's compaction
 * runs too and gets killed as well. Kills come from VDZ_CRASH_KILLS; the checker after each
 * kill from VDZ_CRASH_CHECKER (the C++ probe, when given, is quicker than a JVM).
 */
class CrashTest {
    private static final String KEY = "Software\\VdzLoad\\Crash";

    // For each name, the values it may hold now: the last acknowledged one, and a later
    // unacknowledged one (the write the kill interrupted) that may or may not have landed.
    private final Map<String, Set<String>> allowed = new LinkedHashMap<>();

    @Test
    void killedWritersNeverLoseAnAcknowledgedWrite() throws Exception {
        String killsText = System.getenv("VDZ_CRASH_KILLS");
        int kills = killsText == null || killsText.isEmpty() ? 20 : Integer.parseInt(killsText);
        long seed = Long.getLong("vdz.seed", System.nanoTime());
        Random random = new Random(seed);
        Path work = Paths.get(System.getenv("VDZ_TEST_WORK"));
        Path expectations = work.resolve("expected.tsv");
        for (int i = 0; i < Driver.CRASH_NAMES; i++) {
            allowed.put(Driver.crashName(i), new LinkedHashSet<>(List.of("-")));
        }
        long acknowledged = 0;
        long midWrite = 0;
        for (int run = 0; run < kills; run++) {
            Jvm writer = Jvm.start("ack", KEY, Integer.toString(run));
            // Kill after a random number of acknowledged writes, plus a random few ms,
            // sometimes before the first write has even begun.
            int waitFor = random.nextInt(4) == 0 ? 0 : random.nextInt(60);
            long last = -1;
            for (int seen = 0; seen < waitFor; seen++) {
                String line = writer.readLine();
                assertTrue(line != null && line.startsWith("ack "), "writer stopped (seed " + seed + "):\n" + writer.output());
                last = Long.parseLong(line.substring(4));
            }
            Thread.sleep(random.nextInt(waitFor == 0 ? 600 : 15));
            // SIGKILL through the handle: Process.destroyForcibly would also close the pipe
            // and lose acknowledgements still in it.
            writer.process.toHandle().destroyForcibly();
            writer.finish(60);
            for (String line : writer.output().split("\n")) {
                if (line.startsWith("ack ")) {
                    last = Long.parseLong(line.substring(4));
                } else if (!line.isEmpty()) {
                    throw new AssertionError("writer said (seed " + seed + "): " + line);
                }
            }
            for (long i = 0; i <= last; i++) {
                Set<String> now = new LinkedHashSet<>();
                now.add(Driver.encode(Driver.crashData(run, i)));
                allowed.put(Driver.crashName(i), now);
            }
            allowed.get(Driver.crashName(last + 1)).add(Driver.encode(Driver.crashData(run, last + 1)));
            acknowledged += last + 1;
            midWrite++;
            writeExpectations(expectations);
            String found = check(expectations, "after kill " + (run + 1) + " (seed " + seed + ")");
            // What the store holds now becomes the only value allowed: once seen, never lost.
            narrow(found);
        }
        Jvm fresh = Jvm.start("expect", KEY, expectations.toString());
        assertEquals(0, fresh.finish(120), fresh.output());
        // Whatever a kill left behind (a compaction's temporary file too) is for the owner only.
        Path store = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
        try (java.util.stream.Stream<Path> files = Files.list(store.getParent())) {
            for (Path file : (Iterable<Path>) files::iterator) {
                if (file.getFileName().toString().startsWith(store.getFileName().toString() + ".")) {
                    assertEquals("rw-------", java.nio.file.attribute.PosixFilePermissions.toString(
                            Files.getPosixFilePermissions(file)), file.toString());
                }
            }
        }
        System.out.printf("crash: kills=%d acknowledged_writes=%d seed=%d%n", midWrite, acknowledged, seed);
    }

    private void writeExpectations(Path file) throws IOException {
        List<String> lines = new ArrayList<>();
        for (Map.Entry<String, Set<String>> entry : allowed.entrySet()) {
            lines.add(entry.getKey() + "\t" + String.join("\t", entry.getValue()));
        }
        Files.write(file, lines, StandardCharsets.UTF_8);
    }

    private static String check(Path expectations, String when) throws Exception {
        String probe = System.getenv("VDZ_CRASH_CHECKER");
        Process checker;
        if (probe != null && !probe.isEmpty()) {
            checker = new ProcessBuilder(probe, "expect", KEY, expectations.toString())
                    .redirectErrorStream(true).start();
        } else {
            checker = Jvm.start("expect", KEY, expectations.toString()).process;
        }
        String output = new String(checker.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, checker.waitFor(), when + ":\n" + output);
        assertTrue(!output.contains("WARNING in native method"), output);
        return output;
    }

    /** Keeps, for each name the checker reported with "holds NAME INDEX", that one value. */
    private void narrow(String checkerOutput) {
        for (String line : checkerOutput.split("\n")) {
            if (line.startsWith("holds ")) {
                String[] parts = line.split(" ");
                List<String> values = new ArrayList<>(allowed.get(parts[1]));
                Set<String> one = new LinkedHashSet<>();
                one.add(values.get(Integer.parseInt(parts[2])));
                allowed.put(parts[1], one);
            }
        }
    }
}
