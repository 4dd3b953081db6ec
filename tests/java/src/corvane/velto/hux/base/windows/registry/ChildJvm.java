package corvane.velto.hux.base.windows.registry;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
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

    /** Runs main(args) in a new JVM, as another user when asUser is not null. */
    static ChildJvm run(String asUser, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        if (asUser != null) {
            command.addAll(Arrays.asList("setpriv", "--reuid=" + asUser, "--regid=" + asUser, "--clear-groups"));
        }
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-cp");
        // The launcher loads the tests through a class path of its own.
        command.add(System.getenv("VDZ_TEST_CLASSPATH"));
        command.add(ChildJvm.class.getName());
        command.addAll(Arrays.asList(args));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream in = process.getInputStream()) {
            byte[] buffer = new byte[4096];
            for (int n; (n = in.read(buffer)) > 0; ) {
                out.write(buffer, 0, n);
            }
        }
        return new ChildJvm(process.waitFor(), out.toString(StandardCharsets.UTF_8.name()).trim());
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
