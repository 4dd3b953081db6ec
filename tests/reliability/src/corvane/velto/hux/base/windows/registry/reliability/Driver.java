package corvane.velto.hux.base.windows.registry.reliability;

import corvane.velto.hux.base.windows.registry.RegistryException;
import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.RootKey;
import corvane.velto.hux.base.windows.registry.ValueType;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.ThreadLocalRandom;
import java.util.function.BooleanSupplier;

/**
 * The programs the multi-process and crash tests start, each in its own JVM.
 * Exit code 0 when all went as expected; failures are printed as "FAIL ...".
 *
 * <ul>
 *   <li>{@code write KEY WRITER COUNT}: writes Payload(WRITER, i) as "W&lt;WRITER&gt;_&lt;i&gt;" and,
 *       each time, a fresh Payload into "Shared"; prints "written N".
 *   <li>{@code poll KEY WRITERS COUNT STOPFILE}: reads "Shared" and the writers' values until
 *       STOPFILE exists; every value seen must be whole; prints "reads N".
 *   <li>{@code verify KEY WRITERS COUNT}: every "W&lt;w&gt;_&lt;i&gt;" holds Payload(w, i).
 *   <li>{@code ack KEY RUN}: writes without end, printing "ack I" once writeValue returned true
 *       for write I of {@link #crashWrite}; it is meant to be killed.
 *   <li>{@code fill KEY COUNT SIZE}: COUNT texts of SIZE characters over eight names, so the
 *       store's rewrite (compaction) runs; prints "filled N bytes".
 *   <li>{@code exists KEY}: prints "exists true|false".
 *   <li>{@code cut-lock KEY}: writes, empties the store's lock file as any process of the
 *       user could, then uses the store again; prints "survived" when it could.
 *   <li>{@code expect KEY FILE}: checks the lines "NAME\tALLOWED..." of FILE (see
 *       {@link #holds}); prints
 *       "holds NAME INDEX" for the names given more than one.
 * </ul>
 */
public final class Driver {
    static final int CRASH_NAMES = 40;

    private Driver() {
    }

    static RegistryKey key(String path) {
        return new RegistryKey(RootKey.HKEY_CURRENT_USER, path);
    }

    /** Whether condition holds within millis, looked at every 20 ms (for the tests' own JVM). */
    static boolean within(long millis, BooleanSupplier condition) throws InterruptedException {
        long end = System.currentTimeMillis() + millis;
        while (System.currentTimeMillis() < end) {
            if (condition.getAsBoolean()) {
                return true;
            }
            Thread.sleep(20);
        }
        return condition.getAsBoolean();
    }

    public static void main(String[] args) throws Exception {
        RegistryKey key = key(args[1]);
        PrintStream out = System.out;
        boolean ok;
        switch (args[0]) {
            case "write":
                ok = write(key, Integer.parseInt(args[2]), Integer.parseInt(args[3]), out);
                break;
            case "poll":
                ok = poll(key, Integer.parseInt(args[2]), Integer.parseInt(args[3]), args[4], out);
                break;
            case "verify":
                ok = verify(key, Integer.parseInt(args[2]), Integer.parseInt(args[3]), out);
                break;
            case "ack":
                ack(key, Integer.parseInt(args[2]), out);
                return;
            case "fill":
                ok = fill(key, Integer.parseInt(args[2]), Integer.parseInt(args[3]), out);
                break;
            case "cut-lock":
                ok = cutLock(key, out);
                break;
            case "exists":
                out.println("exists " + key.exists());
                ok = true;
                break;
            case "expect":
                ok = expect(key, Files.readAllLines(Paths.get(args[2])), out);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        out.flush();
        System.exit(ok ? 0 : 1);
    }

    private static boolean write(RegistryKey key, int writer, int count, PrintStream out) {
        for (int i = 0; i < count; i++) {
            if (!key.writeValue("W" + writer + "_" + i, Payload.make(writer, i))) {
                out.println("FAIL write W" + writer + "_" + i + " returned false");
                return false;
            }
            if (!key.writeValue("Shared", Payload.make(writer, i))) {
                out.println("FAIL write Shared returned false");
                return false;
            }
        }
        out.println("written " + count);
        return true;
    }

    private static boolean poll(RegistryKey key, int writers, int count, String stopFile, PrintStream out) {
        long reads = 0;
        long missing = 0;
        ThreadLocalRandom random = ThreadLocalRandom.current();
        while (!Files.exists(Paths.get(stopFile))) {
            int writer = random.nextInt(writers);
            int i = random.nextInt(count);
            for (String name : new String[] {"Shared", "W" + writer + "_" + i}) {
                RegistryValue value;
                try {
                    value = key.getValue(name);
                } catch (RegistryException e) {
                    missing++;  // not written yet
                    continue;
                }
                reads++;
                try {
                    Payload payload = Payload.parse(value.getData());
                    if (value.getType() != ValueType.REG_SZ || !name.equals(value.getName())
                            || (!name.equals("Shared") && (payload.writer != writer || payload.seq != i))) {
                        throw new IllegalStateException("wrong value under " + name + ": " + value);
                    }
                } catch (IllegalStateException e) {
                    out.println("FAIL " + name + ": " + e.getMessage());
                    return false;
                }
            }
        }
        out.println("reads " + reads + " missing " + missing);
        return true;
    }

    private static boolean verify(RegistryKey key, int writers, int count, PrintStream out) {
        int bad = 0;
        for (int w = 0; w < writers; w++) {
            for (int i = 0; i < count; i++) {
                String name = "W" + w + "_" + i;
                try {
                    Object data = key.getValue(name).getData();
                    if (!Payload.make(w, i).equals(data)) {
                        out.println("FAIL " + name + " holds " + Payload.describe(data));
                        bad++;
                    }
                } catch (RegistryException e) {
                    out.println("FAIL " + name + " lost: " + e.getMessage());
                    bad++;
                }
            }
        }
        Payload.parse(key.getValue("Shared").getData());
        out.println("verified " + writers * count + " values, " + bad + " wrong");
        return bad == 0;
    }

    private static boolean fill(RegistryKey key, int count, int size, PrintStream out) {
        long bytes = 0;
        for (int i = 0; i < count; i++) {
            StringBuilder text = new StringBuilder(size);
            for (int c = 0; c < size; c++) {
                text.append((char) ('a' + (i + c) % 26));
            }
            if (!key.writeValue("Fill" + (i % 8), text.toString())) {
                out.println("FAIL fill " + i + " returned false");
                return false;
            }
            bytes += size;
        }
        out.println("filled " + bytes + " bytes");
        return true;
    }

    private static boolean cutLock(RegistryKey key, PrintStream out) throws java.io.IOException {
        if (!key.writeValue("BeforeCut", "1")) {
            out.println("FAIL the first write returned false");
            return false;
        }
        java.nio.file.Path lock = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY") + ".lock");
        try (java.io.RandomAccessFile file = new java.io.RandomAccessFile(lock.toFile(), "rw")) {
            file.setLength(0);
        }
        out.println("cut; exists " + key.exists() + ", write " + key.writeValue("AfterCut", "2"));
        out.println("survived");
        return true;
    }

    /** Write i of crash run r: its name, and its data (a String, or an Integer for every fourth name). */
    static String crashName(long i) {
        return "C" + (i % CRASH_NAMES);
    }

    static Object crashData(int run, long i) {
        return (i % CRASH_NAMES) % 4 == 3 ? Integer.valueOf((int) (run * 1_000_000L + i)) : Payload.make(run, i);
    }

    /** The form of a data value in an expectation file: s:TEXT or d:NUMBER. */
    static String encode(Object data) {
        return data instanceof Integer ? "d:" + data : "s:" + data;
    }

    private static void ack(RegistryKey key, int run, PrintStream out) {
        for (long i = 0; ; i++) {
            Object data = crashData(run, i);
            boolean written = data instanceof Integer
                    ? key.writeValue(crashName(i), (Integer) data)
                    : key.writeValue(crashName(i), (String) data);
            if (!written) {
                out.println("FAIL write " + i + " returned false");
                out.flush();
                System.exit(1);
            }
            out.println("ack " + i);
            out.flush();
        }
    }

    /** Which of the allowed forms the value holds, or -1; "-" stands for a missing value. */
    static int holds(RegistryKey key, String name, List<String> allowed) {
        String found;
        try {
            RegistryValue value = key.getValue(name);
            found = encode(value.getData());
        } catch (RegistryException e) {
            found = "-";
        }
        return allowed.indexOf(found);
    }

    private static boolean expect(RegistryKey key, List<String> lines, PrintStream out) {
        int bad = 0;
        for (String line : lines) {
            String[] parts = line.split("\t");
            List<String> allowed = java.util.Arrays.asList(parts).subList(1, parts.length);
            int index = holds(key, parts[0], allowed);
            if (index < 0) {
                bad++;
                out.println("FAIL " + parts[0] + " holds none of " + allowed.size() + " allowed values");
            } else if (allowed.size() > 1) {
                out.println("holds " + parts[0] + " " + index);
            }
        }
        out.println("checked " + lines.size() + " values, " + bad + " wrong");
        return bad == 0;
    }
}
