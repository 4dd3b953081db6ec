package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/**
 * Writer JVMs killed with SIGKILL at random moments, over and over on one store, while
 * another writer JVM goes on writing all along: after each kill the store still loads, in a
 * fresh process, and holds every write that writeValue had acknowledged. The writers
 * overwrite a few names again and again, so the store's compaction runs too and gets killed
 * as well. Kills come from VDZ_CRASH_KILLS; the checker after each kill from
 * VDZ_CRASH_CHECKER (the C++ probe, when given, is quicker than a JVM).
 */
class CrashTest {
    private static final String KEY = "Software\\VdzLoad\\Crash";
    private static final String STEADY_KEY = "Software\\VdzLoad\\Steady";
    private static final int STEADY_RUN = 1000;

    @Test
    void killedWritersNeverLoseAnAcknowledgedWrite() throws Exception {
        String killsText = System.getenv("VDZ_CRASH_KILLS");
        int kills = killsText == null || killsText.isEmpty() ? 20 : Integer.parseInt(killsText);
        long seed = Long.getLong("vdz.seed", System.nanoTime());
        Random random = new Random(seed);
        Path work = Paths.get(System.getenv("VDZ_TEST_WORK"));
        Acknowledged killed = new Acknowledged(KEY, work.resolve("killed.tsv"));
        Acknowledged steady = new Acknowledged(STEADY_KEY, work.resolve("steady.tsv"));

        // Appends all along, so the killed writers' torn blocks are cut off under its feet.
        Jvm steadyWriter = Jvm.start("ack", STEADY_KEY, Integer.toString(STEADY_RUN));
        AtomicLong steadyLast = new AtomicLong(-1);
        Thread drain = new Thread(() -> {
            try {
                for (String line; (line = steadyWriter.readLine()) != null; ) {
                    if (line.startsWith("ack ")) {
                        steadyLast.set(Long.parseLong(line.substring(4)));
                    }
                }
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        drain.start();

        long acknowledged = 0;
        for (int run = 0; run < kills; run++) {
            Jvm writer = Jvm.start("ack", KEY, Integer.toString(run));
            // Kill after a random number of acknowledged writes, plus a random few ms,
            // sometimes before the first write has even begun.
            int waitFor = random.nextInt(4) == 0 ? 0 : random.nextInt(60);
            for (int seen = 0; seen < waitFor; seen++) {
                String line = writer.readLine();
                assertTrue(line != null && line.startsWith("ack "), "writer stopped (seed " + seed + "):\n" + writer.output());
            }
            Thread.sleep(random.nextInt(waitFor == 0 ? 600 : 15));
            long last = kill(writer, seed);
            killed.acknowledge(run, last);
            acknowledged += last + 1;
            killed.check("after kill " + (run + 1) + " (seed " + seed + ")");
        }
        assertTrue(steadyWriter.process.isAlive(), "the steady writer stopped:\n" + steadyWriter.output());
        long steadyAcknowledged = kill(steadyWriter, seed);
        drain.join();
        steady.acknowledge(STEADY_RUN, Math.max(steadyAcknowledged, steadyLast.get()));
        steady.check("after the steady writer's end (seed " + seed + ")");

        for (Acknowledged writes : new Acknowledged[] {killed, steady}) {
            Jvm fresh = Jvm.start("expect", writes.key, writes.file.toString());
            assertEquals(0, fresh.finish(120), fresh.output());
        }
        // Whatever a kill left behind (a compaction's temporary file too) is for the owner only.
        Path store = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
        try (Stream<Path> files = Files.list(store.getParent())) {
            for (Path file : (Iterable<Path>) files::iterator) {
                if (file.getFileName().toString().startsWith(store.getFileName().toString() + ".")) {
                    assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)),
                            file.toString());
                }
            }
        }
        System.out.printf("crash: kills=%d acknowledged_writes=%d steady_writes=%d seed=%d%n",
                kills, acknowledged, steadyLast.get() + 1, seed);
    }

    /** SIGKILLs the writer and gives the last write it acknowledged, -1 for none. */
    private static long kill(Jvm writer, long seed) throws Exception {
        // Through the handle: Process.destroyForcibly would also close the pipe and lose
        // acknowledgements still in it.
        writer.process.toHandle().destroyForcibly();
        writer.finish(60);
        long last = -1;
        for (String line : writer.output().split("\n")) {
            if (line.startsWith("ack ")) {
                last = Long.parseLong(line.substring(4));
            } else if (!line.isEmpty()) {
                throw new AssertionError("writer said (seed " + seed + "): " + line);
            }
        }
        return last;
    }

    /** What one key may hold after the writes acknowledged so far. */
    private static final class Acknowledged {
        final String key;
        final Path file;
        // For each name: the last acknowledged value, and a later unacknowledged one (the
        // write the kill interrupted) that may or may not have landed.
        private final Map<String, Set<String>> allowed = new LinkedHashMap<>();

        Acknowledged(String key, Path file) {
            this.key = key;
            this.file = file;
            for (int i = 0; i < Driver.CRASH_NAMES; i++) {
                allowed.put(Driver.crashName(i), new LinkedHashSet<>(List.of("-")));
            }
        }

        void acknowledge(int run, long last) throws IOException {
            for (long i = Math.max(0, last - Driver.CRASH_NAMES); i <= last; i++) {
                Set<String> now = new LinkedHashSet<>();
                now.add(Driver.encode(Driver.crashData(run, i)));
                allowed.put(Driver.crashName(i), now);
            }
            allowed.get(Driver.crashName(last + 1)).add(Driver.encode(Driver.crashData(run, last + 1)));
            List<String> lines = new ArrayList<>();
            for (Map.Entry<String, Set<String>> entry : allowed.entrySet()) {
                lines.add(entry.getKey() + "\t" + String.join("\t", entry.getValue()));
            }
            Files.write(file, lines, StandardCharsets.UTF_8);
        }

        /** Checks the store in a fresh process; what it holds becomes the one value allowed. */
        void check(String when) throws Exception {
            String probe = System.getenv("VDZ_CRASH_CHECKER");
            Process checker;
            if (probe != null && !probe.isEmpty()) {
                checker = new ProcessBuilder(probe, "expect", key, file.toString()).redirectErrorStream(true).start();
            } else {
                checker = Jvm.start("expect", key, file.toString()).process;
            }
            String output = new String(checker.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertEquals(0, checker.waitFor(), when + ":\n" + output);
            assertTrue(!output.contains("WARNING in native method"), output);
            // Once seen, never lost.
            for (String line : output.split("\n")) {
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
}
