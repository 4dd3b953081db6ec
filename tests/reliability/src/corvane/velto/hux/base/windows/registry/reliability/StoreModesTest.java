package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Everything the store creates (its folders, the file, the lock file, the compaction's
 * temporary file) is for its owner only, whatever the umask of the processes that make it:
 * checked after a reader's first look, after writes, and after a compaction.
 */
class StoreModesTest {
    @ParameterizedTest(name = "umask {0}")
    @ValueSource(strings = {"022", "000"})
    void whatTheStoreCreatesIsOwnerOnly(String umask) throws Exception {
        Path work = Files.createTempDirectory(Paths.get(System.getenv("VDZ_TEST_WORK")), "modes");
        Files.setPosixFilePermissions(work, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path dataHome = work.resolve("data");
        Path store = dataHome.resolve("VureDedovuzuZiv").resolve("registry.reg");
        Map<String, String> environment = new HashMap<>();
        environment.put("VUREDEDOVUZUZIV_REGISTRY", null);  // the default place, made by the store
        environment.put("XDG_DATA_HOME", dataHome.toString());

        run(umask, environment, "exists", "");
        assertOwnerOnly(dataHome, "after a first look");

        run(umask, environment, "write", "", "0", "3");
        assertTrue(Files.isRegularFile(store), "no store at " + store);
        assertOwnerOnly(dataHome, "after writes");

        // Well past the appended size that makes the store rewrite itself.
        String filled = run(umask, environment, "fill", "", "120", "2000");
        long appended = Long.parseLong(filled.replaceAll("(?s).*filled (\\d+) bytes.*", "$1"));
        assertTrue(Files.size(store) < appended / 2, "no compaction: " + Files.size(store) + " bytes");
        assertOwnerOnly(dataHome, "after a compaction");
    }

    private static String run(String umask, Map<String, String> environment, String... args) throws Exception {
        Jvm jvm = Jvm.startWithUmask(umask, environment, args);
        assertEquals(0, jvm.finish(120), jvm.output());
        return jvm.output();
    }

    /** Folders rwx------ and files rw------- everywhere below top, top included. */
    private static void assertOwnerOnly(Path top, String when) throws IOException {
        if (!Files.exists(top, LinkOption.NOFOLLOW_LINKS)) {
            return;  // nothing made yet
        }
        List<String> wrong = new ArrayList<>();
        try (Stream<Path> paths = Files.walk(top)) {
            paths.forEach(path -> {
                try {
                    String mode = PosixFilePermissions.toString(
                            Files.getPosixFilePermissions(path, LinkOption.NOFOLLOW_LINKS));
                    String wanted = Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS) ? "rwx------" : "rw-------";
                    if (!mode.equals(wanted)) {
                        wrong.add(top.relativize(path) + " " + mode);
                    }
                } catch (IOException e) {
                    wrong.add(path + " " + e);
                }
            });
        }
        assertTrue(wrong.isEmpty(), when + ": " + wrong + " in " + listing(top));
    }

    private static String listing(Path top) throws IOException {
        try (Stream<Path> paths = Files.walk(top)) {
            return new String(String.join(", ", paths.map(p -> top.relativize(p).toString())
                    .toArray(String[]::new)).getBytes(StandardCharsets.UTF_8), StandardCharsets.UTF_8);
        }
    }
}
