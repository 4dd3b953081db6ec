package bench;

import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.RootKey;
import java.util.Arrays;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.function.IntFunction;
import java.util.prefs.Preferences;

/**
 * Times the natives of RegistryKey through this JVM, beside their JNI floor and the JDK's
 * Preferences. Prints one tab-separated line per figure:
 * {@code RESULT group name median rounds...}, or {@code FAILED group name why}.
 *
 * <pre>
 *   natives --keys N [--quick]       the seven natives, their floor, Preferences
 *   growth --keys N --label L [--quick]   getValue and writeValue on a store of L values
 *   threads --keys N [--quick]       getValue throughput with 1 and 2 threads
 *   layout --keys N [--quick]        exists and getValue on HKLM (machine store) beside HKCU (user store)
 * </pre>
 */
public final class Main {
    static final String BASE = "Software\\VdzBench";
    static final int PREFS_ENTRIES = 1000;

    static double warmupMs = 400;
    static double roundMs = 150;
    static int rounds = 9;
    /** Keeps results alive so no call is optimised away. */
    static volatile long sink;

    /** Makes n calls; returns something that depends on them. */
    interface Op {
        long run(long n);
    }

    private Main() {
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        int keys = 1000;
        String label = "";
        for (int i = 1; i < args.length; i++) {
            switch (args[i]) {
                case "--keys":
                    keys = Integer.parseInt(args[++i]);
                    break;
                case "--label":
                    label = args[++i];
                    break;
                case "--quick":
                    warmupMs = 60;
                    roundMs = 25;
                    rounds = 3;
                    break;
                default:
                    throw new IllegalArgumentException(args[i]);
            }
        }
        switch (mode) {
            case "natives":
                natives(keys);
                break;
            case "growth":
                growth(keys, label);
                break;
            case "threads":
                threads(keys);
                break;
            case "layout":
                layout(keys);
                break;
            default:
                System.err.println("usage: bench.Main natives|growth|threads|layout --keys N [--label L] [--quick]");
                System.exit(2);
        }
    }

    static String path(int i) {
        return String.format("%s\\Key%04d", BASE, i);
    }

    static RegistryKey[] registryKeys(int count) {
        return registryKeys(RootKey.HKEY_CURRENT_USER, count);
    }

    static RegistryKey[] registryKeys(RootKey root, int count) {
        RegistryKey[] keys = new RegistryKey[count];
        for (int i = 0; i < count; i++) {
            keys[i] = new RegistryKey(root, path(i));
        }
        return keys;
    }

    /**
     * The machine's layout (HKLM in the machine's store, HKCU in the user's): reads of the
     * same keys under each root, in alternating rounds.
     */
    static void layout(int count) {
        RegistryKey[] machine = registryKeys(RootKey.HKEY_LOCAL_MACHINE, count);
        RegistryKey[] user = registryKeys(RootKey.HKEY_CURRENT_USER, count);
        for (String name : new String[] {"exists", "getValue"}) {
            pair(name, "layout-hklm", registryOp(name, machine, 0), "layout-hkcu", registryOp(name, user, 0),
                    "ratio-layout");
        }
    }

    static FloorKey[] floorKeys(int count) {
        FloorKey[] keys = new FloorKey[count];
        for (int i = 0; i < count; i++) {
            keys[i] = new FloorKey(RootKey.HKEY_CURRENT_USER, path(i));
        }
        return keys;
    }

    /** Texts to write, cycled so that no write repeats the one before. */
    static final String[] TEXTS = new String[64];

    static {
        for (int i = 0; i < TEXTS.length; i++) {
            TEXTS[i] = "written text " + i;
        }
    }

    /** The calls of one native, over keys taken in turn from offset on. */
    static Op registryOp(String name, RegistryKey[] keys, int offset) {
        RegistryKey parent = new RegistryKey(RootKey.HKEY_CURRENT_USER, BASE);
        int[] at = {offset % keys.length};
        switch (name) {
            case "exists":
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        s += check(keys[i].exists(), "exists");
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            case "hasSubkeys":
                return n -> {
                    long s = 0;
                    for (long c = 0; c < n; c++) {
                        s += check(parent.hasSubkeys(), "hasSubkeys");
                    }
                    return s - n;
                };
            case "hasValues":
            case "hasValue":
                boolean all = name.equals("hasValues");
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        s += check(all ? keys[i].hasValues() : keys[i].hasValue("Text"), name);
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            case "getValue":
            case "getValue(dword)":
                String valueName = name.equals("getValue") ? "Text" : "Number";
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        RegistryValue v = keys[i].getValue(valueName);
                        s += v.getData().hashCode();
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s;
                };
            case "writeValue(String)":
            case "writeValue(int)":
                boolean text = name.equals("writeValue(String)");
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        int k = (int) (c & 63);
                        s += check(text ? keys[i].writeValue("Written", TEXTS[k])
                                : keys[i].writeValue("WrittenNumber", k), name);
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            default:
                throw new IllegalArgumentException(name);
        }
    }

    /** The same calls on the JNI floor. */
    static Op floorOp(String name, FloorKey[] keys) {
        FloorKey parent = new FloorKey(RootKey.HKEY_CURRENT_USER, BASE);
        int[] at = {0};
        switch (name) {
            case "exists":
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        s += check(keys[i].exists(), "exists");
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            case "hasSubkeys":
                return n -> {
                    long s = 0;
                    for (long c = 0; c < n; c++) {
                        s += check(parent.hasSubkeys(), "hasSubkeys");
                    }
                    return s - n;
                };
            case "hasValues":
            case "hasValue":
                boolean all = name.equals("hasValues");
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        s += check(all ? keys[i].hasValues() : keys[i].hasValue("Text"), name);
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            case "getValue":
            case "getValue(dword)":
                String valueName = name.equals("getValue") ? "Text" : "Number";
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        RegistryValue v = keys[i].getValue(valueName);
                        s += v.getData().hashCode();
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s;
                };
            case "writeValue(String)":
            case "writeValue(int)":
                boolean text = name.equals("writeValue(String)");
                return n -> {
                    long s = 0;
                    int i = at[0];
                    for (long c = 0; c < n; c++) {
                        int k = (int) (c & 63);
                        s += check(text ? keys[i].writeValue("Written", TEXTS[k])
                                : keys[i].writeValue("WrittenNumber", k), name);
                        if (++i == keys.length) {
                            i = 0;
                        }
                    }
                    at[0] = i;
                    return s - n;
                };
            default:
                throw new IllegalArgumentException(name);
        }
    }

    /** A call that answered false means the store did not answer: the figure would be wrong. */
    static int check(boolean answer, String call) {
        if (!answer) {
            throw new IllegalStateException(call + " answered false: is the store there?");
        }
        return 1;
    }

    /** CPU ns per call of the last batch timed on this thread. */
    static double lastCpu;

    /**
     * ns per call of one batch of n calls (wall clock); its CPU time per call goes to lastCpu,
     * which other processes on a busy machine disturb far less.
     */
    static double time(Op op, long n) {
        long c0 = CPU.getCurrentThreadCpuTime();
        long t0 = System.nanoTime();
        sink += op.run(n);
        long t1 = System.nanoTime();
        lastCpu = (CPU.getCurrentThreadCpuTime() - c0) / (double) n;
        return (t1 - t0) / (double) n;
    }

    /** Warms op up for warmupMs; returns the batch size for a round of about roundMs. */
    static long warmUp(Op op) {
        // The first call may load the whole store: it says nothing of the next ones.
        time(op, 1);
        long batch = 1;
        double perCall = 1;
        long start = System.nanoTime();
        // Doubles the batch until one lasts a quarter round, so the estimate is not one call's.
        while (System.nanoTime() - start < warmupMs * 1e6 || perCall * batch < roundMs * 1e6 / 4) {
            perCall = time(op, batch);
            if (perCall * batch < roundMs * 1e6 / 4) {
                batch *= 2;
            }
        }
        return Math.max(1, (long) (roundMs * 1e6 / Math.max(perCall, 1)));
    }

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int m = sorted.length / 2;
        return sorted.length % 2 == 1 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
    }

    static void result(String group, String name, double[] values) {
        StringBuilder line = new StringBuilder("RESULT\t").append(group).append('\t').append(name)
                .append('\t').append(String.format("%.2f", median(values))).append('\t');
        for (int i = 0; i < values.length; i++) {
            line.append(i == 0 ? "" : ",").append(String.format("%.2f", values[i]));
        }
        System.out.println(line);
        System.out.flush();
    }

    static void failed(String group, String name, Throwable why) {
        System.out.println("FAILED\t" + group + "\t" + name + "\t" + why);
        System.out.flush();
    }

    /**
     * Times a and b in alternating rounds after warming both, so that a busy moment of the
     * machine hits both alike. Prints both medians and the median of the per-round ratios a/b.
     */
    static void pair(String name, String groupA, Op a, String groupB, Op b, String ratioGroup) {
        long na;
        long nb;
        try {
            na = warmUp(a);
        } catch (RuntimeException e) {
            failed(groupA, name, e);
            single(groupB, name, b);
            return;
        }
        nb = warmUp(b);
        double[] ta = new double[rounds];
        double[] tb = new double[rounds];
        double[] ratio = new double[rounds];
        double[] ca = new double[rounds];
        double[] cb = new double[rounds];
        double[] cpuRatio = new double[rounds];
        for (int r = 0; r < rounds; r++) {
            ta[r] = time(a, na);
            ca[r] = lastCpu;
            tb[r] = time(b, nb);
            cb[r] = lastCpu;
            ratio[r] = ta[r] / tb[r];
            cpuRatio[r] = ca[r] / cb[r];
        }
        result(groupA, name, ta);
        result(groupB, name, tb);
        result(ratioGroup, name, ratio);
        result(groupA + "-cpu", name, ca);
        result(groupB + "-cpu", name, cb);
        result(ratioGroup + "-cpu", name, cpuRatio);
    }

    static void single(String group, String name, Op op) {
        try {
            long n = warmUp(op);
            double[] t = new double[rounds];
            double[] c = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                t[r] = time(op, n);
                c[r] = lastCpu;
            }
            result(group, name, t);
            result(group + "-cpu", name, c);
        } catch (RuntimeException e) {
            failed(group, name, e);
        }
    }

    static final String[] NATIVES = {"exists", "hasSubkeys", "hasValues", "hasValue", "getValue",
        "getValue(dword)", "writeValue(String)", "writeValue(int)"};

    static void natives(int count) throws Exception {
        RegistryKey[] keys = registryKeys(count);
        FloorKey[] floors = floorKeys(count);
        for (String name : NATIVES) {
            pair(name, "natives", registryOp(name, keys, 0), "jnifloor", floorOp(name, floors), "ratio-jni");
        }
        preferences(keys);
    }

    /** The JDK's file-backed Preferences on a node of PREFS_ENTRIES entries. */
    static void preferences(RegistryKey[] keys) throws Exception {
        Preferences node = Preferences.userRoot().node("vdzbench");
        String[] names = new String[PREFS_ENTRIES];
        for (int i = 0; i < PREFS_ENTRIES; i++) {
            names[i] = String.format("Key%04d", i);
            node.put(names[i], "text of key " + i);
        }
        node.flush();
        int[] at = {0};
        Op get = n -> {
            long s = 0;
            int i = at[0];
            for (long c = 0; c < n; c++) {
                s += node.get(names[i], "").length();
                if (++i == names.length) {
                    i = 0;
                }
            }
            at[0] = i;
            return s;
        };
        Op putFlush = n -> {
            for (long c = 0; c < n; c++) {
                node.put("Written", TEXTS[(int) (c & 63)]);
                try {
                    node.flush();
                } catch (java.util.prefs.BackingStoreException e) {
                    throw new IllegalStateException(e);
                }
            }
            return n;
        };
        // flush() writes a temporary file and renames it, without fsync: this makes it durable.
        java.nio.file.Path file = prefsFile(node);
        Op putFlushSync = n -> {
            for (long c = 0; c < n; c++) {
                sink += putFlush.run(1);
                try (java.nio.channels.FileChannel channel = java.nio.channels.FileChannel.open(file,
                        java.nio.file.StandardOpenOption.WRITE)) {
                    channel.force(true);
                } catch (java.io.IOException e) {
                    throw new IllegalStateException(e);
                }
            }
            return n;
        };
        pair("get", "natives", registryOp("getValue", keys, 0), "prefs", get, "ratio-prefs");
        pair("put+flush", "natives", registryOp("writeValue(String)", keys, 0), "prefs", putFlush,
                "ratio-prefs");
        if (file != null) {
            pair("put+flush+fsync", "natives", registryOp("writeValue(String)", keys, 0), "prefs",
                    putFlushSync, "ratio-prefs");
        }
    }

    /** The file FileSystemPreferences keeps the node in, under java.util.prefs.userRoot. */
    static java.nio.file.Path prefsFile(Preferences node) throws java.io.IOException {
        String root = System.getProperty("java.util.prefs.userRoot");
        if (root == null) {
            return null;
        }
        try (java.util.stream.Stream<java.nio.file.Path> files = java.nio.file.Files.walk(
                java.nio.file.Paths.get(root))) {
            return files.filter(f -> f.endsWith(java.nio.file.Paths.get(node.name(), "prefs.xml")))
                    .findFirst().orElse(null);
        }
    }

    /** getValue and writeValue on a store of `label` values over count keys. */
    static void growth(int count, String label) {
        RegistryKey[] keys = registryKeys(count);
        for (String name : new String[] {"getValue", "writeValue(String)"}) {
            single("growth-java", name + "@" + label, registryOp(name, keys, 0));
        }
    }

    static final java.lang.management.ThreadMXBean CPU = java.lang.management.ManagementFactory.getThreadMXBean();

    /** Calls per second of `threads` threads together, each on its own op, for about roundMs. */
    static final class Crew {
        final int size;
        final Op[] ops;
        final long[] done;
        final long[] cpuNs;
        final CyclicBarrier start;
        final CyclicBarrier end;
        volatile long deadline;
        volatile boolean stop;
        volatile Throwable error;

        Crew(int size, IntFunction<Op> factory) {
            this.size = size;
            ops = new Op[size];
            done = new long[size];
            cpuNs = new long[size];
            start = new CyclicBarrier(size + 1);
            end = new CyclicBarrier(size + 1);
            for (int t = 0; t < size; t++) {
                ops[t] = factory.apply(t);
                int me = t;
                Thread worker = new Thread(() -> work(me), "bench-" + size + "-" + t);
                worker.setDaemon(true);
                worker.start();
            }
        }

        private void work(int me) {
            try {
                while (true) {
                    start.await();
                    if (stop) {
                        return;
                    }
                    long calls = 0;
                    long local = 0;
                    long cpu0 = CPU.getCurrentThreadCpuTime();
                    while (System.nanoTime() < deadline) {
                        local += ops[me].run(32);
                        calls += 32;
                    }
                    sink += local;
                    cpuNs[me] = CPU.getCurrentThreadCpuTime() - cpu0;
                    done[me] = calls;
                    end.await();
                }
            } catch (Throwable e) {
                error = e;
                start.reset();
                end.reset();
            }
        }

        /** CPU ns per call of the last round, all threads together. */
        double cpuPerCall() {
            long calls = 0;
            long cpu = 0;
            for (int t = 0; t < size; t++) {
                calls += done[t];
                cpu += cpuNs[t];
            }
            return cpu / (double) calls;
        }

        /** One round: calls per second of the whole crew. */
        double round(double ms) throws Exception {
            long t0 = System.nanoTime();
            deadline = t0 + (long) (ms * 1e6);
            try {
                start.await();
                end.await();
            } catch (java.util.concurrent.BrokenBarrierException e) {
                throw new IllegalStateException(error != null ? error : e);
            }
            long elapsed = System.nanoTime() - t0;
            long calls = 0;
            for (long d : done) {
                calls += d;
            }
            return calls * 1e9 / elapsed;
        }

        void close() {
            stop = true;
            try {
                start.await(1, TimeUnit.SECONDS);
            } catch (Exception e) {
                // A worker that failed has gone already.
            }
        }
    }

    /** getValue calls per second with 1 and 2 threads, natives and floor, in alternating rounds. */
    static void threads(int count) throws Exception {
        RegistryKey[] keys = registryKeys(count);
        FloorKey[] floors = floorKeys(count);
        scale("threads-natives", t -> registryOp("getValue", keys, t * count / 2));
        scale("threads-jnifloor", t -> floorOp("getValue", floors));
    }

    static void scale(String group, IntFunction<Op> factory) throws Exception {
        Crew one = new Crew(1, factory);
        Crew two = new Crew(2, factory);
        try {
            one.round(warmupMs);
            two.round(warmupMs);
            double[] t1 = new double[rounds];
            double[] t2 = new double[rounds];
            double[] ratio = new double[rounds];
            double[] cpu1 = new double[rounds];
            double[] cpu2 = new double[rounds];
            double[] cpuRatio = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                t1[r] = one.round(roundMs * 2);
                cpu1[r] = one.cpuPerCall();
                t2[r] = two.round(roundMs * 2);
                cpu2[r] = two.cpuPerCall();
                ratio[r] = t2[r] / t1[r];
                cpuRatio[r] = 2 * cpu1[r] / cpu2[r];
            }
            result(group, "getValue 1 thread (calls/s)", t1);
            result(group, "getValue 2 threads (calls/s)", t2);
            result(group, "2 threads / 1 thread", ratio);
            // Any sharing between the threads shows in their CPU time per call even when
            // other processes keep them from running at once.
            result(group, "CPU ns per call, 1 thread", cpu1);
            result(group, "CPU ns per call, 2 threads", cpu2);
            result(group, "2 threads / 1 thread on free cores", cpuRatio);
        } catch (Exception e) {
            failed(group, "getValue", e);
        } finally {
            one.close();
            two.close();
        }
    }
}
