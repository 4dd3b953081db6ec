package corvane.velto.hux.base.windows.registry.reliability;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** A {@link Driver} in a JVM of its own, on the same library, class path and store, with -Xcheck:jni. */
final class Jvm {
    final Process process;
    private final BufferedReader lines;
    private final StringBuilder output = new StringBuilder();

    private Jvm(Process process) {
        this.process = process;
        this.lines = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    }

    /** Loading the library without a warning on JDK 24 and later; JDK 17 knows the flag too. */
    static final String NATIVE_ACCESS = "--enable-native-access=ALL-UNNAMED";

    static Jvm start(Map<String, String> environment, String... args) throws IOException {
        return startWithUmask(null, environment, args);
    }

    /** As {@link #start}, with the file-creation mask set first when umask is not null. */
    static Jvm startWithUmask(String umask, Map<String, String> environment, String... args) throws IOException {
        List<String> command = new ArrayList<>();
        if (umask != null) {
            command.addAll(Arrays.asList("sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\""));
        }
        command.addAll(Arrays.asList(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Xshare:auto", "-XX:TieredStopAtLevel=1", NATIVE_ACCESS,
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getenv("VDZ_RELIABILITY_CP"), Driver.class.getName()));
        command.addAll(Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        // A crash report (hs_err_pid*.log) lands in the run's scratch folder, not the build tree.
        String work = System.getenv("VDZ_TEST_WORK");
        if (work != null) {
            builder.directory(new java.io.File(work));
        }
        for (Map.Entry<String, String> entry : environment.entrySet()) {
            if (entry.getValue() == null) {
                builder.environment().remove(entry.getKey());
            } else {
                builder.environment().put(entry.getKey(), entry.getValue());
            }
        }
        return new Jvm(builder.start());
    }

    static Jvm start(String... args) throws IOException {
        return start(java.util.Collections.emptyMap(), args);
    }

    /** The next line of output, or null at its end. */
    String readLine() throws IOException {
        String line = lines.readLine();
        if (line != null) {
            output.append(line).append('\n');
        }
        return line;
    }

    /** Reads the rest of the output and waits for the exit; fails on any JNI warning. */
    int finish(long timeoutSeconds) throws IOException, InterruptedException {
        while (readLine() != null) {
            // collected in output
        }
        if (!process.waitFor(timeoutSeconds, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("JVM did not exit:\n" + output);
        }
        if (output.indexOf("WARNING in native method") >= 0 || output.indexOf("FATAL ERROR in native method") >= 0) {
            throw new AssertionError("JNI check reported a problem:\n" + output);
        }
        return process.exitValue();
    }

    String output() {
        return output.toString();
    }
}
