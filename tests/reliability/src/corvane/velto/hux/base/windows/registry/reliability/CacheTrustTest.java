package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The bundled jar alone on the class path, its cache prepared badly around it: above the
 * cache home, at the cache home itself, and at the cached file. A library that leaves a mark
 * when loaded is planted where it could be picked up; the mark must never appear. (The
 * cache's own folders, writable by others or owned by someone else, are tested in tests/reg.)
 */
class CacheTrustTest {
    private Path work;
    private Path cacheHome;
    private Path marker;

    @BeforeEach
    void prepare() throws IOException {
        work = Files.createTempDirectory(Paths.get(System.getenv("VDZ_TEST_WORK")), "cache");
        Files.setPosixFilePermissions(work, PosixFilePermissions.fromString("rwx------"));
        cacheHome = work.resolve("parent").resolve("cache");
        Files.createDirectories(cacheHome);
        marker = work.resolve("evil-was-loaded");
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "parent writable by all, not sticky",
        "parent owned by nobody",
        "cache home a link to a folder of nobody's",
    })
    void anUntrustedPlaceIsRefused(String how) throws Exception {
        Path parent = cacheHome.getParent();
        org.junit.jupiter.api.Assumptions.assumeTrue(how.startsWith("parent writable")
                || "root".equals(System.getProperty("user.name")), "only root can give a folder away");
        switch (how) {
            case "parent writable by all, not sticky":
                Files.setPosixFilePermissions(parent, PosixFilePermissions.fromString("rwxrwxrwx"));
                break;
            case "parent owned by nobody":
                Files.setOwner(parent, nobody());
                break;
            default:
                Path theirs = work.resolve("theirs");
                plantEvilUnder(theirs);
                for (Path p : new Path[] {theirs, theirs.resolve("VureDedovuzuZiv")}) {
                    Files.setOwner(p, nobody());
                }
                break;
        }
        Result result = probe();
        assertNotEquals(0, result.exit, result.output);
        assertTrue(result.output.contains("Refusing to use the cache folder"), result.output);
        assertFalse(Files.exists(marker), "the planted library was loaded");
    }

    @org.junit.jupiter.api.Test
    void aStickySharedParentIsFine() throws Exception {
        Files.setPosixFilePermissions(cacheHome.getParent(), PosixFilePermissions.fromString("rwxrwxrwx"));
        Files.setAttribute(cacheHome.getParent(), "unix:mode", 01777);
        Result result = probe();
        assertEquals(0, result.exit, result.output);
        assertEquals("exists=true", result.output.trim());
    }

    @org.junit.jupiter.api.Test
    void aCachedFileThatIsALinkIsReplacedNotFollowed() throws Exception {
        assertEquals(0, probe().exit);  // a first run makes the cache
        Path library = cachedLibrary();
        String hash = library.getParent().getFileName().toString();
        Files.delete(library);
        Path evil = work.resolve("evil.so");
        Files.copy(Paths.get(System.getenv("VDZ_EVIL_LIBRARY")), evil);
        Files.createSymbolicLink(library, evil);

        Result result = probe();
        assertEquals(0, result.exit, result.output);
        assertEquals("exists=true", result.output.trim());
        assertFalse(Files.exists(marker), "the library behind the link was loaded");
        assertTrue(Files.isRegularFile(library, LinkOption.NOFOLLOW_LINKS), "still a link");
        assertEquals(hash, sha256(library));
    }

    /** The planted library where the cache would keep it, under the folder given as cache home. */
    private void plantEvilUnder(Path home) throws Exception {
        assertEquals(0, probe().exit);  // learn the hash folder's name from a good run
        Path good = cachedLibrary();
        Path hashFolder = home.resolve("VureDedovuzuZiv").resolve(good.getParent().getFileName());
        Files.createDirectories(hashFolder);
        Files.copy(Paths.get(System.getenv("VDZ_EVIL_LIBRARY")), hashFolder.resolve(good.getFileName()));
        // The good run's cache is gone; the link now leads to the planted one.
        deleteTree(cacheHome);
        Files.createSymbolicLink(cacheHome, home);
    }

    private Path cachedLibrary() throws IOException {
        try (Stream<Path> files = Files.walk(cacheHome)) {
            return files.filter(p -> p.getFileName().toString().endsWith(".so")).findFirst()
                    .orElseThrow(() -> new AssertionError("nothing cached under " + cacheHome));
        }
    }

    private static void deleteTree(Path root) throws IOException {
        try (Stream<Path> files = Files.walk(root)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    private static UserPrincipal nobody() throws IOException {
        return Paths.get("/").getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
    }

    private static String sha256(Path file) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(file))) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }

    private static final class Result {
        final int exit;
        final String output;

        Result(int exit, String output) {
            this.exit = exit;
            this.output = output;
        }
    }

    /** A fresh JVM with the bundled jar as its whole class path, running CacheProbe.java. */
    private Result probe() throws Exception {
        ProcessBuilder builder = new ProcessBuilder(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni", Jvm.NATIVE_ACCESS,
                "-cp", System.getenv("VDZ_BUNDLED_JAR"), System.getenv("VDZ_CACHE_PROBE"))
                .redirectErrorStream(true);
        builder.environment().put("XDG_CACHE_HOME", cacheHome.toString());
        builder.environment().put("VDZ_EVIL_MARKER", marker.toString());
        Process process = builder.start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Result(process.waitFor(), output);
    }
}
