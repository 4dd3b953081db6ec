package bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * Turns the RESULT/FAILED/META/NOTE lines of one run into the Markdown report and the data
 * files the plots are drawn from.
 *
 * <pre>  bench.Report RESULTS.tsv OUT_DIR
 *  bench.Report --bulk RESULTS.tsv OUT_DIR   (bench/bulk/run.sh: OUT_DIR/bulk.md alone)</pre>
 */
public final class Report {
    private final Map<String, Double> figures = new LinkedHashMap<>();
    private final Map<String, String> failures = new LinkedHashMap<>();
    private final Map<String, String> meta = new LinkedHashMap<>();
    private final List<String> notes = new ArrayList<>();
    private final StringBuilder out = new StringBuilder();

    static final String[] NATIVES = Main.NATIVES;
    static final long[] SIZES = {100, 1000, 10000, 100000, 1000000};

    private Report() {
    }

    public static void main(String[] args) throws IOException {
        Report report = new Report();
        if (args[0].equals("--bulk")) {
            report.read(Paths.get(args[1]));
            Path dir = Paths.get(args[2]);
            Files.createDirectories(dir);
            Bulk.write(report.figures, report.failures, report.meta, dir);
            return;
        }
        report.read(Paths.get(args[0]));
        Path dir = Paths.get(args[1]);
        Files.createDirectories(dir);
        report.write(dir);
        System.out.print(report.out);
    }

    private void read(Path file) throws IOException {
        for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
            String[] f = line.split("\t");
            if (f[0].equals("RESULT") && f.length >= 4) {
                figures.put(f[1] + "/" + f[2], Double.parseDouble(f[3]));
            } else if (f[0].equals("FAILED") && f.length >= 3) {
                failures.put(f[1] + "/" + f[2], f.length > 3 ? f[3] : "");
            } else if (f[0].equals("META") && f.length >= 3) {
                meta.put(f[1], f[2]);
            } else if (f[0].equals("NOTE") && f.length >= 2) {
                notes.add(f[1]);
            }
        }
    }

    private Double get(String group, String name) {
        return figures.get(group + "/" + name);
    }

    private String cell(String group, String name) {
        Double v = get(group, name);
        if (v != null) {
            return ns(v);
        }
        return failures.containsKey(group + "/" + name) ? "failed" : "–";
    }

    static String ns(double v) {
        if (v >= 1e6) {
            return String.format(Locale.ROOT, "%.2f ms", v / 1e6);
        }
        if (v >= 1e4) {
            return String.format(Locale.ROOT, "%.1f µs", v / 1e3);
        }
        return String.format(Locale.ROOT, "%.0f ns", v);
    }

    static String times(Double v) {
        return v == null ? "–" : String.format(Locale.ROOT, "%.2f×", v);
    }

    private static Double ratio(Double a, Double b) {
        return a == null || b == null || b == 0 ? null : a / b;
    }

    private void line(String text) {
        out.append(text).append('\n');
    }

    private void write(Path dir) throws IOException {
        line("# Benchmark results");
        line("");
        for (Map.Entry<String, String> e : meta.entrySet()) {
            if (!e.getKey().startsWith("bulk: ")) {  // on bulk.md
                line("- " + e.getKey() + ": " + e.getValue());
            }
        }
        line("");
        line("Every figure is the median of several timed rounds after a warm-up; every ratio is");
        line("taken between figures of this same run (a/b ratios of interleaved rounds where both");
        line("ran in one process). ns = nanoseconds per call.");
        line("");
        natives();
        layout();
        split();
        readPath(dir);
        peers();
        growth(dir);
        starts(dir);
        threads();
        regCommand();
        bulk(dir);
        targets();
        if (!failures.isEmpty()) {
            line("## Failures");
            line("");
            for (Map.Entry<String, String> e : failures.entrySet()) {
                line("- `" + e.getKey() + "`: " + e.getValue());
            }
            line("");
        }
        if (!notes.isEmpty()) {
            line("## Notes");
            line("");
            for (String note : notes) {
                line("- " + note);
            }
            line("");
        }
        Files.write(dir.resolve("README.md"), out.toString().getBytes(StandardCharsets.UTF_8));
    }

    private void natives() {
        line("## The natives, their floors and Wine (store of 1,000 keys)");
        line("");
        line("| native | through the JVM | JNI floor | native / JNI floor | same, by CPU time "
                + "| registry floor (C++, portable) | Wine registry (C++) | Wine / portable |");
        line("|---|---:|---:|---:|---:|---:|---:|---:|");
        for (String name : NATIVES) {
            line("| `" + name + "` | " + cell("natives", name) + " | " + cell("jnifloor", name) + " | "
                    + times(get("ratio-jni", name)) + " | " + times(get("ratio-jni-cpu", name)) + " | "
                    + cell("portable", name) + " | "
                    + cell("wine", name) + " | " + times(ratio(get("wine", name), get("portable", name)))
                    + " |");
        }
        line("");
        line("JNI floor: the same JNI calls in the same order (nothing cached) over a registry that");
        line("answers at once. Registry floor: the native's open/query/close sequence from C++ with no");
        line("JVM. The portable and Wine columns run the same C++ source. \"By CPU time\": the same ratio");
        line("from the calling thread's CPU time per call, which other processes disturb far less than");
        line("the wall clock (it leaves out waiting, so it says nothing of writes, which wait on the disk).");
        line("");
    }

    // The registry's read path counted instruction by instruction (callgrind),
    // which a loaded machine does not disturb: kept by hand in read-path.md.
    private void readPath(Path dir) throws IOException {
        Path part = dir.resolve("read-path.md");
        if (Files.exists(part)) {
            out.append(Files.readString(part, StandardCharsets.UTF_8));
            line("");
        }
    }

    private void layout() {
        if (get("layout-hklm", "getValue") == null && get("layout-hkcu", "getValue") == null) {
            return;
        }
        line("## The machine's layout: HKLM (machine's store) and HKCU (user's store)");
        line("");
        line("| native | HKLM, machine's store | HKCU, user's store | HKLM / HKCU | one store for every root (above) |");
        line("|---|---:|---:|---:|---:|");
        for (String name : new String[] {"exists", "getValue"}) {
            line("| `" + name + "` | " + cell("layout-hklm", name) + " | " + cell("layout-hkcu", name) + " | "
                    + times(get("ratio-layout", name)) + " | " + cell("natives", name) + " |");
        }
        line("");
        line("The same 1,000 keys under each root, the two stores in one JVM, in alternating rounds.");
        line("");
    }

    private void split() {
        Double floorLookup = get("jnifloor", "hasValue");
        Double floorGet = get("jnifloor", "getValue");
        Double nativeGet = get("natives", "getValue");
        Double registry = get("portable", "getValue");
        if (floorLookup == null || floorGet == null) {
            return;
        }
        line("## Where one `getValue` call goes");
        line("");
        line("| part | ns | how it is measured |");
        line("|---|---:|---|");
        line("| JVM lookups of the key location and the name text | " + ns(floorLookup)
                + " | JNI floor of `hasValue` |");
        line("| building the `RegistryValue` (FindClass, GetStaticFieldID, NewObject, setters) | "
                + ns(floorGet - floorLookup) + " | JNI floor `getValue` − JNI floor `hasValue` |");
        if (nativeGet != null) {
            line("| the registry and the rest of the native | " + ns(nativeGet - floorGet)
                    + " | `getValue` − its JNI floor |");
        }
        if (registry != null) {
            line("| (the registry alone, no JVM) | " + ns(registry) + " | registry floor (C++) |");
        }
        line("");
    }

    private void peers() {
        line("## Peer: java.util.prefs.Preferences (file-backed, node of 1,000 entries)");
        line("");
        line("| operation | this library | Preferences | library / Preferences |");
        line("|---|---:|---:|---:|");
        line("| read: `getValue` vs `get` | " + cell("natives", "get") + " | " + cell("prefs", "get")
                + " | " + times(get("ratio-prefs", "get")) + " |");
        line("| durable write: `writeValue(String)` vs `put` + `flush` | " + cell("natives", "put+flush")
                + " | " + cell("prefs", "put+flush") + " | " + times(get("ratio-prefs", "put+flush")) + " |");
        line("| durable write: `writeValue(String)` vs `put` + `flush` + fsync of its file | "
                + cell("natives", "put+flush+fsync") + " | " + cell("prefs", "put+flush+fsync") + " | "
                + times(get("ratio-prefs", "put+flush+fsync")) + " |");
        line("");
        line("`flush()` of the JDK's file-backed Preferences writes the node's XML file anew and renames it,");
        line("with no fsync: it is not on disk when it returns. The third row adds the fsync that would make");
        line("it so. The disk's own floor for one durable write (append a line, `fdatasync`, from C++) was "
                + cell("portable", "append+fdatasync") + " in this run.");
        line("");
    }

    private void growth(Path dir) throws IOException {
        line("## Growth: cost as the store grows (100 values per key)");
        line("");
        line("| values in store | `getValue` (JVM) | `getValue` (JVM, CPU time) | `writeValue` (JVM) "
                + "| getValue sequence (C++) | getValue sequence (C++, CPU time) | writeValue sequence (C++) |");
        line("|---:|---:|---:|---:|---:|---:|---:|");
        StringBuilder data = new StringBuilder(
                "# values getValue_jvm getValue_jvm_cpu writeValue_jvm getValue_cpp getValue_cpp_cpu writeValue_cpp\n");
        boolean any = false;
        for (long size : SIZES) {
            String[][] cols = {{"growth-java", "getValue@" + size}, {"growth-java-cpu", "getValue@" + size},
                {"growth-java", "writeValue(String)@" + size}, {"growth-native", "getValue@" + size},
                {"growth-native-cpu", "getValue@" + size}, {"growth-native", "writeValue(String)@" + size}};
            StringBuilder row = new StringBuilder("| " + String.format(Locale.ROOT, "%,d", size) + " |");
            StringBuilder dataRow = new StringBuilder(Long.toString(size));
            boolean present = false;
            for (String[] c : cols) {
                row.append(' ').append(cell(c[0], c[1])).append(" |");
                Double v = get(c[0], c[1]);
                present |= v != null || failures.containsKey(c[0] + "/" + c[1]);
                dataRow.append(' ').append(v == null ? "NaN" : String.format(Locale.ROOT, "%.1f", v));
            }
            if (present) {
                line(row.toString());
                data.append(dataRow).append('\n');
                any = true;
            }
        }
        line("");
        if (any) {
            Files.write(dir.resolve("growth.dat"), data.toString().getBytes(StandardCharsets.UTF_8));
            line("![growth](growth.svg)");
            line("");
        }
    }

    static final long[] START_SIZES = {1000, 10000, 100000, 1000000};

    static String ms(Double v) {
        return v == null ? "–" : String.format(Locale.ROOT, "%.1f ms", v / 1e6);
    }

    private void starts(Path dir) throws IOException {
        line("## Starts as the store grows (10 values per key, the store with its image)");
        line("");
        line("| values in store | `reg query KEY /v NAME` (whole process) | its CPU time | its peak RSS "
                + "| JVM's first `getValue` (class first used → answer, library from the jar) | its CPU time |");
        line("|---:|---:|---:|---:|---:|---:|");
        StringBuilder data = new StringBuilder("# values reg_query_ms reg_query_cpu_ms first_answer_ms first_answer_cpu_ms\n");
        boolean any = false;
        for (long size : START_SIZES) {
            Double query = get("start", "reg query /v@" + size);
            if (query == null) {
                continue;
            }
            Double rss = get("start", "reg query /v RSS MB@" + size);
            line("| " + String.format(Locale.ROOT, "%,d", size) + " | " + ms(query) + " | "
                    + ms(get("start", "reg query /v CPU@" + size)) + " | "
                    + (rss == null ? "–" : String.format(Locale.ROOT, "%.0f MB", rss)) + " | "
                    + ms(get("start", "first answer@" + size)) + " | " + ms(get("start", "first answer CPU@" + size))
                    + " |");
            data.append(size);
            for (String name : new String[] {"reg query /v@", "reg query /v CPU@", "first answer@", "first answer CPU@"}) {
                Double v = get("start", name + size);
                data.append(' ').append(v == null ? "NaN" : String.format(Locale.ROOT, "%.3f", v / 1e6));
            }
            data.append('\n');
            any = true;
        }
        line("");
        if (any) {
            Files.write(dir.resolve("starts.dat"), data.toString().getBytes(StandardCharsets.UTF_8));
            Double floor = get("start", "process floor@0");
            if (floor != null) {
                line("The floor of any process on this machine, `/bin/true` timed the same way: " + ms(floor)
                        + " wall, " + ms(get("start", "process floor CPU@0")) + " CPU.");
            }
            line("Wall times are medians of several runs; CPU times (user + system) the mean of 10 runs for `reg`, the median JVM for the first answer.");
            line("A running JVM's `getValue` against the store's size is the growth table above.");
            line("");
            line("![starts](starts.svg)");
            line("");
        }
    }

    private void threads() {
        line("## Read throughput with 1 and 2 threads (`getValue`, 2 cores)");
        line("");
        line("| | 1 thread | 2 threads | 2 / 1 | CPU per call, 1 thread | CPU per call, 2 threads "
                + "| 2 / 1 on free cores |");
        line("|---|---:|---:|---:|---:|---:|---:|");
        for (String[] g : new String[][] {{"threads-natives", "natives (JVM)"}, {"threads-jnifloor", "JNI floor (JVM)"},
            {"threads-portable", "getValue sequence on the portable store (C++, no JVM)"}}) {
            line("| " + g[1] + " | " + calls(get(g[0], "getValue 1 thread (calls/s)")) + " | "
                    + calls(get(g[0], "getValue 2 threads (calls/s)")) + " | "
                    + times(get(g[0], "2 threads / 1 thread")) + " | " + cell(g[0], "CPU ns per call, 1 thread")
                    + " | " + cell(g[0], "CPU ns per call, 2 threads") + " | "
                    + times(get(g[0], "2 threads / 1 thread on free cores")) + " |");
        }
        line("");
        line("Throughput is wall-clock calls per second of all threads. \"On free cores\" is 2 × (CPU time");
        line("per call with 1 thread) / (CPU time per call with 2 threads): what 2 threads would give if no");
        line("other process took a core; it still counts any lock or cache line the threads share.");
        line("");
    }

    static String calls(Double v) {
        return v == null ? "–" : String.format(Locale.ROOT, "%,.0f calls/s", v);
    }

    private void target(String what, Double figure, boolean met, String shown) {
        target(what, figure, met, shown, null, false);
    }

    private void target(String what, Double figure, boolean met, String shown, Double cpu, boolean cpuMet) {
        target(what, figure, met, shown, cpu == null ? "" : times(cpu) + (cpuMet ? " (met)" : " (missed)"));
    }

    private void target(String what, Double figure, boolean met, String shown, String cpuCell) {
        line("| " + what + " | " + (figure == null ? "not measured" : shown) + " | "
                + (figure == null ? "–" : met ? "met" : "**missed**") + " | " + cpuCell + " |");
    }

    /** The figure of the reg group whose name starts with prefix (the sizes vary by run). */
    private String regName(String prefix) {
        for (String key : figures.keySet()) {
            if (key.startsWith("reg/" + prefix)) {
                return key.substring("reg/".length());
            }
        }
        return null;
    }

    private void regCommand() {
        line("## The reg command (whole processes)");
        line("");
        line("| command | time per run |");
        line("|---|---|");
        line("| `reg query KEY /v NAME` (ours) | " + cell("reg", "query /v") + " |");
        line("| the same on a store of one key (the process without most of the store's load) | "
                + cell("reg", "query /v, store of 1 key") + " |");
        line("| the same in Wine's `reg`, warm wineserver | " + cell("reg", "wine query /v") + " |");
        Double speed = ratio(get("reg", "wine query /v"), get("reg", "query /v"));
        line("| ours / Wine's | " + (speed == null ? "–" : times(speed) + " faster") + " |");
        for (String prefix : new String[] {"import ", "query /s "}) {
            String name = regName(prefix);
            if (name != null) {
                line("| `reg " + name + "` | " + cell("reg", name) + " |");
            }
        }
        line("");
    }

    // Whole-store work and wide keys: their own page, written by this run when
    // it measured them, else by the last bench/bulk/run.sh --out.
    private void bulk(Path dir) throws IOException {
        Bulk.write(figures, failures, meta, dir);
        if (Files.exists(dir.resolve("bulk.md"))) {
            line("## Bulk work and wide keys");
            line("");
            line("`reg import`, `reg export` and `reg query /s` at 10^4 to 10^6 values beside their floors, the "
                    + "store's rewrite, and one child of a key of up to 10^6 subkeys: [bulk.md](bulk.md) "
                    + "(its own run and load are given there).");
            line("");
        }
    }

    private void targets() {
        line("## Targets");
        line("");
        line("| target | figure (wall clock) | | by CPU time |");
        line("|---|---|---|---|");
        for (String name : new String[] {"getValue", "exists"}) {
            Double r = get("ratio-jni", name);
            Double c = get("ratio-jni-cpu", name);
            target("`" + name + "` within 1.10× of its JNI floor", r, r != null && r <= 1.10, times(r), c,
                    c != null && c <= 1.10);
        }
        Double big = get("start", "reg query /v@1000000");
        Double small = get("start", "reg query /v@10000");
        Double floor = get("start", "process floor@0");
        target("`reg query KEY /v NAME` at 1,000,000 values ≤ 5 ms", big, big != null && big <= 5e6, ms(big),
                floor == null ? "" : "(`/bin/true`: " + ms(floor) + ")");
        Double startGrowth = ratio(big, small);
        target("… and ≤ 2× its time at 10,000 values", startGrowth, startGrowth != null && startGrowth <= 2,
                times(startGrowth));
        Double rss = get("start", "reg query /v RSS MB@1000000");
        target("… its peak RSS ≤ 40 MB", rss, rss != null && rss <= 40,
                rss == null ? "" : String.format(Locale.ROOT, "%.0f MB", rss));
        for (long size : new long[] {10000, 1000000}) {
            Double first = get("start", "first answer@" + size);
            Double cpu = get("start", "first answer CPU@" + size);
            target("a JVM's first answer at " + String.format(Locale.ROOT, "%,d", size) + " values ≤ 40 ms", first,
                    first != null && first <= 40e6, ms(first),
                    cpu == null ? "" : ms(cpu) + (cpu <= 40e6 ? " (met)" : " (missed)"));
        }
        Double wine = ratio(get("wine", "getValue"), get("portable", "getValue"));
        target("portable ≥ 100× faster than Wine per open+query+close (getValue sequence)", wine,
                wine != null && wine >= 100, times(wine) + " faster");
        Double reg = ratio(get("reg", "wine query /v"), get("reg", "query /v"));
        target("`reg query KEY /v NAME` ≥ 20× faster than Wine's `reg query` (warm wineserver)", reg,
                reg != null && reg >= 20, times(reg) + " faster");
        Double prefs = get("ratio-prefs", "put+flush");
        Double speedup = prefs == null ? null : 1 / prefs;
        target("durable `writeValue` ≥ 10× faster than Preferences put + flush", speedup,
                speedup != null && speedup >= 10, times(speedup) + " faster");
        Double readGrowth = ratio(get("growth-java", "getValue@1000000"), get("growth-java", "getValue@100"));
        Double readGrowthCpu = ratio(get("growth-java-cpu", "getValue@1000000"),
                get("growth-java-cpu", "getValue@100"));
        target("`getValue` at 1,000,000 values ≤ 1.5× its cost at 100", readGrowth,
                readGrowth != null && readGrowth <= 1.5, times(readGrowth), readGrowthCpu,
                readGrowthCpu != null && readGrowthCpu <= 1.5);
        Double writeGrowth = ratio(get("growth-java", "writeValue(String)@1000000"),
                get("growth-java", "writeValue(String)@100"));
        target("`writeValue` at 1,000,000 values ≤ 2× its cost at 100", writeGrowth,
                writeGrowth != null && writeGrowth <= 2, times(writeGrowth));
        Double scale = get("threads-natives", "2 threads / 1 thread");
        Double scaleCpu = get("threads-natives", "2 threads / 1 thread on free cores");
        target("2 threads ≥ 1.8× the read throughput of 1", scale, scale != null && scale >= 1.8, times(scale),
                scaleCpu, scaleCpu != null && scaleCpu >= 1.8);
        line("");
    }
}
