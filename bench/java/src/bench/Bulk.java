package bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Map;

/**
 * The page of bench/bulk/run.sh's figures (group "bulk"): bulk.md, and bulk.dat and wide.dat for
 * bench/bulk.gp. Writes nothing when the results hold no such figure.
 */
final class Bulk {
    static final long[] SIZES = {10000, 100000, 1000000};
    static final long[] WIDTHS = {1000, 10000, 100000, 1000000};
    static final String[][] COMMANDS = {
        {"import", "`reg import` (fresh store)", "copy of the file with fdatasync"},
        {"export", "`reg export` of the whole branch", "UTF-8 → UTF-16LE of the text into a file"},
        {"query /s", "`reg query KEY /s` to /dev/null", "UTF-8 → UTF-16LE of the text to /dev/null"},
    };

    private final Map<String, Double> figures;
    private final Map<String, String> failures;
    private final StringBuilder out = new StringBuilder();

    private Bulk(Map<String, Double> figures, Map<String, String> failures) {
        this.figures = figures;
        this.failures = failures;
    }

    static void write(Map<String, Double> figures, Map<String, String> failures, Map<String, String> meta,
            Path dir) throws IOException {
        if (figures.keySet().stream().noneMatch(k -> k.startsWith("bulk/"))) {
            return;
        }
        Bulk page = new Bulk(figures, failures);
        page.line("# Bulk work and wide keys");
        page.line("");
        for (Map.Entry<String, String> e : meta.entrySet()) {
            if (e.getKey().startsWith("bulk: ") || e.getKey().equals("machine")
                    || e.getKey().equals("load during bulk work")) {
                page.line("- " + e.getKey().replaceFirst("^bulk: ", "") + ": " + e.getValue());
            }
        }
        page.line("");
        page.line("Made by `bench/bulk/run.sh`. Times are the median of the runs (3 for the bulk commands and");
        page.line("first loads, more for a child's query, after a warm-up): wall clock, and CPU time (user +");
        page.line("system), which other processes on the machine disturb less. Peak RSS is the highest of the");
        page.line("runs. Both come from `wait4`'s rusage of the child, forked by a 2 MB helper. Floors are");
        page.line("measured in the same run, on the same machine, as whole processes like the commands.");
        page.line("");
        page.commands(dir);
        page.rewrite();
        page.wide(dir);
        page.targets();
        if (failures.keySet().stream().anyMatch(k -> k.startsWith("bulk/"))) {
            page.line("## Failures");
            page.line("");
            failures.forEach((k, v) -> {
                if (k.startsWith("bulk/")) {
                    page.line("- `" + k.substring(5) + "`: " + v);
                }
            });
            page.line("");
        }
        Files.write(dir.resolve("bulk.md"), page.out.toString().getBytes(StandardCharsets.UTF_8));
    }

    private void line(String text) {
        out.append(text).append('\n');
    }

    private Double get(String name) {
        return figures.get("bulk/" + name);
    }

    private static Double ratio(Double a, Double b) {
        return a == null || b == null || b == 0 ? null : a / b;
    }

    private String time(String name) {
        Double v = get(name);
        if (v == null) {
            return failures.containsKey("bulk/" + name) ? "failed" : "–";
        }
        return v >= 1e9 ? String.format(Locale.ROOT, "%.2f s", v / 1e9)
                : v >= 1e7 ? String.format(Locale.ROOT, "%.0f ms", v / 1e6)
                : String.format(Locale.ROOT, "%.1f ms", v / 1e6);
    }

    private static String mb(Double bytes) {
        if (bytes == null) {
            return "–";
        }
        if (bytes == 0) {
            return "none";
        }
        return bytes >= 1e7 ? String.format(Locale.ROOT, "%.0f MB", bytes / 1e6)
                : String.format(Locale.ROOT, "%.1f MB", bytes / 1e6);
    }

    private Double rssBytes(String name) {
        Double kb = get(name.replaceFirst("@", " RSS KB@"));
        return kb == null ? null : kb * 1024;
    }

    private static String count(long n) {
        return String.format(Locale.ROOT, "%,d", n);
    }

    private static String num(Double v) {
        return v == null ? "NaN" : String.format(Locale.ROOT, "%.3f", v);
    }

    private void commands(Path dir) throws IOException {
        line("## `reg import`, `reg export`, `reg query /s` beside their floors (keys of 10 values)");
        line("");
        line("| values | command | time | floor | time / floor | CPU time | floor's CPU time | peak RSS "
                + "| peak RSS / store file | floor's peak RSS |");
        line("|---:|---|---:|---|---:|---:|---:|---:|---:|---:|");
        StringBuilder data = new StringBuilder("# values import_ms import_floor_ms export_ms export_floor_ms query_ms "
                + "query_floor_ms import_rss_mb export_rss_mb query_rss_mb store_mb\n");
        for (long size : SIZES) {
            Double store = get("store bytes@" + size);
            if (get("import@" + size) == null && store == null) {
                continue;
            }
            StringBuilder row = new StringBuilder(Long.toString(size));
            StringBuilder rss = new StringBuilder();
            for (String[] c : COMMANDS) {
                String at = "@" + size;
                Double t = get(c[0] + at);
                Double floor = get(c[0] + " floor" + at);
                Double peak = rssBytes(c[0] + at);
                line("| " + count(size) + " | " + c[1] + " | " + time(c[0] + at) + " | " + time(c[0] + " floor" + at)
                        + " (" + c[2] + ") | " + Report.times(ratio(t, floor)) + " | " + time(c[0] + " CPU" + at)
                        + " | " + time(c[0] + " floor CPU" + at) + " | " + mb(peak) + " | "
                        + Report.times(ratio(peak, store)) + " | " + mb(rssBytes(c[0] + " floor" + at)) + " |");
                row.append(' ').append(num(t == null ? null : t / 1e6)).append(' ')
                        .append(num(floor == null ? null : floor / 1e6));
                rss.append(' ').append(num(peak == null ? null : peak / 1e6));
            }
            data.append(row).append(rss).append(' ').append(num(store == null ? null : store / 1e6)).append('\n');
        }
        line("");
        line("| values | file imported | store file | its image | export (UTF-16LE) |");
        line("|---:|---:|---:|---:|---:|");
        for (long size : SIZES) {
            if (get("input bytes@" + size) != null) {
                line("| " + count(size) + " | " + mb(get("input bytes@" + size)) + " | " + mb(get("store bytes@" + size))
                        + " | " + mb(get("image bytes@" + size)) + " | " + mb(get("export bytes@" + size)) + " |");
            }
        }
        line("");
        line("![bulk work](bulk.svg) ![bulk memory](bulk-rss.svg)");
        line("");
        Files.write(dir.resolve("bulk.dat"), data.toString().getBytes(StandardCharsets.UTF_8));
    }

    private void rewrite() {
        Double worst = get("compaction worst");
        if (worst == null) {
            return;
        }
        Double store = get("compaction store bytes");
        Double kb = get("compaction peak RSS KB");
        line("## One `writeValue` that rewrites the store");
        line("");
        line("| store file | writes that rewrote it | worst | median | a write that did not (median) "
                + "| the writing process's peak RSS |");
        line("|---:|---:|---:|---:|---:|---:|");
        Double n = get("compaction writes");
        line("| " + mb(store) + " | " + (n == null ? "–" : String.format(Locale.ROOT, "%.0f", n)) + " | "
                + time("compaction worst") + " | " + time("compaction median") + " | "
                + time("compaction plain write median") + " | " + mb(kb == null ? null : kb * 1024) + " |");
        line("");
        line("The store rewrites itself whole when the text appended since its last rewrite grows past that");
        line("rewrite's size (and 64 KiB): at " + mb(store) + ", after as much again of writes. A C++ loop through");
        line("registry.h (`vdz_bench_bulk compact`, the store loaded from its image) brings it there with");
        line("writes of one big value, then times writes of a 100-character `REG_SZ` one by one; the one that");
        line("rewrites the file (a new inode) is counted, with what it pays: the load of every key still in");
        line("the image, the whole text written and synced, and the new image.");
        line("");
    }

    private void wide(Path dir) throws IOException {
        Double floor = get("wide child@1");
        if (floor == null && get("wide child@1000") == null) {
            return;
        }
        line("## Wide keys: one child of a key of N empty subkeys");
        line("");
        line("`[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{kI}]`, I = 1..N; `reg query` of the middle child.");
        line("");
        line("| N subkeys | one child (image written) | its CPU time | its peak RSS | × the process floor "
                + "| first load (parse, image write) | its peak RSS | text | image | image / text |");
        line("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
        StringBuilder data = new StringBuilder(
                "# subkeys child_ms child_rss_mb first_load_ms first_load_rss_mb floor_ms\n");
        for (long width : WIDTHS) {
            Double child = get("wide child@" + width);
            if (child == null && !failures.containsKey("bulk/wide child@" + width)) {
                continue;
            }
            Double childRss = rssBytes("wide child@" + width);
            Double first = get("wide first load@" + width);
            Double firstRss = rssBytes("wide first load@" + width);
            Double text = get("wide text bytes@" + width);
            Double image = get("wide image bytes@" + width);
            line("| " + count(width) + " | " + time("wide child@" + width) + " | " + time("wide child CPU@" + width)
                    + " | " + mb(childRss) + " | "
                    + Report.times(ratio(child, floor)) + " | " + time("wide first load@" + width) + " | "
                    + mb(firstRss) + " | " + mb(text) + " | " + mb(image) + " | "
                    + Report.times(image == null || image == 0 ? null : ratio(image, text)) + " |");
            data.append(width).append(' ').append(num(child == null ? null : child / 1e6)).append(' ')
                    .append(num(childRss == null ? null : childRss / 1e6)).append(' ')
                    .append(num(first == null ? null : first / 1e6)).append(' ')
                    .append(num(firstRss == null ? null : firstRss / 1e6)).append(' ')
                    .append(num(floor == null ? null : floor / 1e6)).append('\n');
        }
        line("");
        if (floor != null) {
            line("The process floor: the same query on a store of one subkey (no image: under 64 KiB), "
                    + time("wide child@1") + ", CPU time " + time("wide child CPU@1") + ", peak RSS "
                    + mb(rssBytes("wide child@1")) + ". A store under 64 KiB has no image.");
            line("");
        }
        keyBytes();
        line("![wide keys](wide.svg)");
        line("");
        Files.write(dir.resolve("wide.dat"), data.toString().getBytes(StandardCharsets.UTF_8));
    }

    // Bytes per key at the widest key measured (`vdz_bench_bulk keys`).
    private void keyBytes() {
        for (int i = WIDTHS.length - 1; i >= 0; i--) {
            String at = "@" + WIDTHS[i];
            if (get("key bytes tree parsed" + at) == null) {
                continue;
            }
            line("Memory per key of the store of " + count(WIDTHS[i]) + " subkeys, in one process that loads it "
                    + "(`vdz_bench_bulk keys`):");
            line("");
            line("| loaded | the tree's own count | heap in use (glibc) | resident pages (statm) |");
            line("|---|---:|---:|---:|");
            for (String[] how : new String[][] {{"parsed", "parsed from the text (no image)"},
                {"image, one child", "from its image, one child opened"},
                {"image, enumerated", "from its image, then every child listed"}}) {
                line("| " + how[1] + " | " + bytes("key bytes tree " + how[0] + at) + " | "
                        + bytes("key bytes heap " + how[0] + at) + " | " + bytes("key bytes resident " + how[0] + at)
                        + " |");
            }
            line("");
            return;
        }
    }

    private String bytes(String name) {
        Double v = get(name);
        return v == null ? "–" : String.format(Locale.ROOT, "%.0f B", v);
    }

    private static Double less(Double a, Double b) {
        return a == null || b == null ? null : a - b;
    }

    private void target(String what, Double figure, boolean met, String shown) {
        line("| " + what + " | " + (figure == null ? "not measured" : shown) + " | "
                + (figure == null ? "–" : met ? "met" : "**missed**") + " |");
    }

    private void targets() {
        line("## Targets");
        line("");
        line("| target | figure | |");
        line("|---|---|---|");
        long big = 1000000;
        long small = 10000;
        Double storeBig = get("store bytes@" + big);
        Double storeSmall = get("store bytes@" + small);
        for (String[] c : COMMANDS) {
            Double r = ratio(get(c[0] + "@" + big), get(c[0] + " floor@" + big));
            target(c[1] + " of 10^6 values within 5× of its floor", r, r != null && r <= 5, Report.times(r));
        }
        for (String[] c : COMMANDS) {
            Double r = ratio(rssBytes(c[0] + "@" + big), storeBig);
            target(c[1] + ": peak RSS at 10^6 values within 2× the store file", r, r != null && r <= 2,
                    Report.times(r));
            // Above a process's own (the floor's peak RSS), which would flatter the growth.
            Double base = rssBytes("wide child@1");
            Double rssGrowth = ratio(less(rssBytes(c[0] + "@" + big), base), less(rssBytes(c[0] + "@" + small), base));
            Double growth = ratio(rssGrowth, ratio(storeBig, storeSmall));
            target("… its peak RSS above a process's own growing no faster than the store from 10^4 to 10^6 "
                    + "(RSS growth / store growth)", growth, growth != null && growth <= 1, Report.times(growth));
        }
        Double child = get("wide child@" + big);
        Double narrow = ratio(child, get("wide child@" + small));
        target("one child of a 10^6-wide key within 2× of one of a 10^4-wide key", narrow,
                narrow != null && narrow <= 2, Report.times(narrow));
        Double floor = ratio(child, get("wide child@1"));
        target("… within 2× the process floor", floor, floor != null && floor <= 2, Report.times(floor));
        Double rss = rssBytes("wide child@" + big);
        target("… its peak RSS ≤ 40 MB", rss, rss != null && rss <= 40 * 1048576.0, mb(rss));
        Double first = rssBytes("wide first load@" + big);
        target("first load of 10^6 subkeys under one key ≤ 1 GB peak RSS", first,
                first != null && first <= 1024 * 1048576.0, mb(first));
        Double image = ratio(get("wide image bytes@" + big), get("wide text bytes@" + big));
        target("… the image ≤ 1.5× the text", image, image != null && image <= 1.5, Report.times(image));
        line("");
    }
}
