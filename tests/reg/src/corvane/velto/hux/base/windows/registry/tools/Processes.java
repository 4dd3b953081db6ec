package corvane.velto.hux.base.windows.registry.tools;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Runs a command as a process and keeps what it printed; the folders the tests need. */
final class Processes {
    static final Path SOURCE = Paths.get(System.getProperty("vdz.source"));
    static final Path BUILD = Paths.get(System.getProperty("vdz.build"));
    static final Path TESTS = SOURCE.resolve("tests/reg");
    static final Path BUNDLED_JAR = Paths.get(System.getProperty("vdz.bundledJar"));
    static final Path CLASSES_JAR = Paths.get(System.getProperty("vdz.classesJar"));
    static final String JAVA = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    /** Loading the library without a warning on JDK 24 and later; JDK 17 knows the flag too. */
    static final String NATIVE_ACCESS = "--enable-native-access=ALL-UNNAMED";

    private Processes() {
    }

    /** What a finished process gave. */
    static final class Result {
        final int exit;
        final String out;
        final String err;

        Result(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        @Override
        public String toString() {
            return "exit " + exit + "\n--- stdout\n" + out + "--- stderr\n" + err;
        }
    }

    static Result run(List<String> command, Map<String, String> environment, String input, Path folder)
            throws IOException, InterruptedException {
        return run(command, environment, input, folder, null);
    }

    /** The same, run in workingFolder (null: this process's). */
    static Result run(List<String> command, Map<String, String> environment, String input, Path folder,
            Path workingFolder) throws IOException, InterruptedException {
        Path in = Files.createTempFile(folder, "stdin", ".txt");
        Path out = Files.createTempFile(folder, "stdout", ".txt");
        Path err = Files.createTempFile(folder, "stderr", ".txt");
        Files.write(in, input.getBytes(StandardCharsets.UTF_8));
        ProcessBuilder builder = new ProcessBuilder(command)
                .redirectInput(in.toFile()).redirectOutput(out.toFile()).redirectError(err.toFile());
        builder.environment().putAll(environment);
        if (workingFolder != null) {
            builder.directory(workingFolder.toFile());
        }
        Process process = builder.start();
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("Timed out: " + command);
        }
        Result result = new Result(process.exitValue(), read(out), read(err));
        Files.delete(in);
        Files.delete(out);
        Files.delete(err);
        return result;
    }

    private static String read(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    }
}
