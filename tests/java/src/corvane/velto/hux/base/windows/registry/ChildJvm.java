package corvane.velto.hux.base.windows.registry;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A fresh JVM on the same class path, library path and store, running {@link #main}: a
 * second process for the tests that need one.
 */
final class ChildJvm {
    final int exitCode;
    final String output;

    private ChildJvm(int exitCode, String output) {
        this.exitCode = exitCode;
        this.output = output;
    }

    /**
     * Runs main(args) in a new JVM, as another user when asUser is not null: then on copies it
     * can read (see {@link #whyNotAsOtherUser}).
     */
    static ChildJvm run(String asUser, String... args) throws IOException, InterruptedException {
        if (asUser != null) {
            return runAs(asUser, args);
        }
        // The launcher loads the tests through a class path of its own.
        return start(new ArrayList<>(), System.getenv("VDZ_TEST_CLASSPATH"),
                System.getProperty("java.library.path"), null, args);
    }

    /**
     * Why another user could not run a child JVM here, or null when it can: it needs setpriv, a
     * JVM it may run, and a way into the run's scratch folder, where it gets copies of the class
     * path and the library (the build folder may be closed to it).
     */
    static String whyNotAsOtherUser() throws IOException {
        if (!onPath("setpriv")) {
            return "setpriv is not installed";
        }
        Path java = Paths.get(launcher()).toRealPath();
        // The scratch folder itself is opened by runAs.
        for (Path folder : Arrays.asList(java.getParent(), scratch().getParent())) {
            Path closed = closedAncestor(folder);
            if (closed != null) {
                return "other users cannot enter " + closed + " (on the way to " + folder + ")";
            }
        }
        return null;
    }

    private static ChildJvm runAs(String user, String... args) throws IOException, InterruptedException {
        openToAll(scratch(), "rwxr-xr-x");
        Path shared = Files.createDirectories(scratch().resolve("for-" + user));
        openToAll(shared, "rwxr-xr-x");
        List<String> classPath = new ArrayList<>();
        for (String entry : System.getenv("VDZ_TEST_CLASSPATH").split(File.pathSeparator)) {
            classPath.add(copyInto(shared, Paths.get(entry)).toString());
        }
        for (String folder : System.getProperty("java.library.path").split(File.pathSeparator)) {
            Path library = Paths.get(folder, System.mapLibraryName(NativeLibrary.NAME));
            if (!folder.isEmpty() && Files.isRegularFile(library)) {
                copyInto(shared, library);
            }
        }
        List<String> prefix = new ArrayList<>(Arrays.asList(
                "setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"));
        return start(prefix, String.join(File.pathSeparator, classPath), shared.toString(),
                shared.toFile(), args);
    }

    private static ChildJvm start(List<String> command, String classPath, String libraryPath,
            File directory, String... args) throws IOException, InterruptedException {
        command.add(launcher());
        command.add("-Xcheck:jni");
        // Loading the library without a warning on JDK 24 and later; JDK 17 knows the flag too.
        command.add("--enable-native-access=ALL-UNNAMED");
        command.add("-Djava.library.path=" + libraryPath);
        command.add("-cp");
        command.add(classPath);
        command.add(ChildJvm.class.getName());
        command.addAll(Arrays.asList(args));
        Process process = new ProcessBuilder(command).directory(directory).redirectErrorStream(true).start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream in = process.getInputStream()) {
            byte[] buffer = new byte[4096];
            for (int n; (n = in.read(buffer)) > 0; ) {
                out.write(buffer, 0, n);
            }
        }
        return new ChildJvm(process.waitFor(), out.toString(StandardCharsets.UTF_8.name()).trim());
    }

    /**
     * The launcher this run's JVM was started with (VDZ_JAVA, see run_junit.sh), else this JVM's
     * own: under qemu the JVM's binary is not one the host can start, its wrapper is.
     */
    private static String launcher() {
        String given = System.getenv("VDZ_JAVA");
        if (given != null && given.contains(File.separator)) {
            return given;
        }
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The run's scratch folder, opened by the test to other users. */
    private static Path scratch() {
        return Paths.get(System.getenv("VDZ_TEST_WORK"));
    }

    private static Path copyInto(Path folder, Path file) throws IOException {
        Path copy = folder.resolve(file.getFileName());
        Files.copy(file, copy, StandardCopyOption.REPLACE_EXISTING);
        openToAll(copy, "rw-r--r--");
        return copy;
    }

    private static void openToAll(Path path, String mode) throws IOException {
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(mode));
    }

    /** The first folder from the root down to folder that others may not enter, or null. */
    private static Path closedAncestor(Path folder) throws IOException {
        Path real = folder.toRealPath();
        for (int i = 0; i <= real.getNameCount(); i++) {
            Path step = i == 0 ? real.getRoot() : real.getRoot().resolve(real.subpath(0, i));
            if (!Files.getPosixFilePermissions(step).contains(PosixFilePermission.OTHERS_EXECUTE)) {
                return step;
            }
        }
        return null;
    }

    private static boolean onPath(String program) {
        for (String folder : System.getenv().getOrDefault("PATH", "").split(File.pathSeparator)) {
            if (!folder.isEmpty() && Files.isExecutable(Paths.get(folder, program))) {
                return true;
            }
        }
        return false;
    }

    /** {@code read PATH NAME} prints the value's data; {@code write PATH NAME TEXT} prints the result. */
    public static void main(String[] args) {
        RegistryKey key = new RegistryKey(RootKey.HKEY_CURRENT_USER, args[1]);
        switch (args[0]) {
            case "read":
                System.out.println(key.getValue(args[2]).getData());
                break;
            case "write":
                System.out.println(key.writeValue(args[2], args[3]));
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }
}
