package corvane.velto.hux.base.windows.registry.tools;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * How RegistryKey finds its native library, each run in a fresh JVM (Probe.java) with an
 * empty cache home of its own.
 */
class LibraryLoadingTest {
    private static final String PROBE_OUTPUT = "Text (REG_SZ) = \"Hello\"\n"
            + "true Written (REG_DWORD) = 7 (0x00000007)\n";

    @TempDir
    Path folder;

    private Path cacheHome;
    private Path registry;

    @BeforeEach
    void setUp() throws IOException {
        cacheHome = folder.resolve("cache");
        registry = folder.resolve("registry.reg");
        Files.copy(Processes.TESTS.resolve("fixture.reg"), registry);
    }

    private Processes.Result probe(Path classPath, String... options) throws Exception {
        return probe(cacheHome, classPath, options);
    }

    private Processes.Result probe(Path cacheHomeGiven, Path classPath, String... options) throws Exception {
        return probeIn(null, cacheHomeGiven, classPath, options);
    }

    private Processes.Result probeIn(Path workingFolder, Path cacheHomeGiven, Path classPath, String... options)
            throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Processes.JAVA);
        command.add(Processes.NATIVE_ACCESS);
        // Short runs: a quick start matters more than peak speed.
        command.add("-XX:TieredStopAtLevel=1");
        command.add("-XX:+UseSerialGC");
        command.addAll(Arrays.asList(options));
        command.add("-cp");
        command.add(classPath.toString());
        command.add(Processes.TESTS.resolve("Probe.java").toString());
        Map<String, String> environment = new HashMap<>();
        environment.put("XDG_CACHE_HOME", cacheHomeGiven.toString());
        environment.put("VUREDEDOVUZUZIV_REGISTRY", registry.toString());
        return Processes.run(command, environment, "", folder, workingFolder);
    }

    /** The one library extracted under the cache home. */
    private Path cachedLibrary() throws IOException {
        try (Stream<Path> files = Files.walk(cacheHome)) {
            List<Path> found = files.filter(Files::isRegularFile).collect(Collectors.toList());
            assertEquals(1, found.size(), "files in the cache: " + found);
            return found.get(0);
        }
    }

    private static String sha256(Path file) throws Exception {
        return sha256(Files.readAllBytes(file));
    }

    private static String mode(Path path) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(path));
    }

    private static String sha256(byte[] bytes) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(bytes)) {
            hex.append(String.format("%02x", b & 0xFF));
        }
        return hex.toString();
    }

    @Test
    void jarHoldsEachBuiltLibraryWithItsHash() throws Exception {
        Map<String, Path> built = new TreeMap<>();
        built.put("linux-x86_64/libVureDedovuzuZiv.so", Processes.BUILD.resolve("lib/libVureDedovuzuZiv.so"));
        Path aarch64 = Processes.BUILD.resolve("aarch64/lib/libVureDedovuzuZiv.so");
        if (Files.isRegularFile(aarch64)) {
            built.put("linux-aarch64/libVureDedovuzuZiv.so", aarch64);
        }
        for (String[] dll : new String[][] {{"windows-x86", "vdz.win32Dll"}, {"windows-x86_64", "vdz.win64Dll"}}) {
            Path file = Paths.get(System.getProperty(dll[1]));
            if (Files.isRegularFile(file)) {
                built.put(dll[0] + "/VureDedovuzuZiv.dll", file);
            }
        }
        try (JarFile jar = new JarFile(Processes.BUNDLED_JAR.toFile())) {
            Map<String, String> index = new TreeMap<>();
            String sums = new String(readAll(jar, "native/SHA256SUMS"), StandardCharsets.UTF_8);
            for (String line : sums.split("\n")) {
                String name = line.substring(66);
                index.put(name, line.substring(0, 64));
                byte[] bundled = readAll(jar, "native/" + name);
                assertEquals(line.substring(0, 64), sha256(bundled), line);
                // Stripped: the debug information stays outside the jar.
                assertTrue(built.containsKey(name) && bundled.length <= Files.size(built.get(name)), line);
            }
            assertEquals(built.keySet(), index.keySet());
            assertTrue(jar.getEntry("corvane/velto/hux/base/windows/registry/RegistryKey.class") != null);
        }
    }

    private static byte[] readAll(JarFile jar, String name) throws IOException {
        try (InputStream in = jar.getInputStream(jar.getEntry(name))) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buffer = new byte[65536];
            for (int n; (n = in.read(buffer)) > 0; ) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        }
    }

    @Test
    void jarAloneExtractsOnceIntoOwnerOnlyFoldersNamedByTheHash() throws Exception {
        Processes.Result first = probe(Processes.BUNDLED_JAR);
        assertEquals(0, first.exit, first.toString());
        assertEquals(PROBE_OUTPUT, first.out);

        Path library = cachedLibrary();
        assertEquals("libVureDedovuzuZiv.so", library.getFileName().toString());
        assertEquals(sha256(library), library.getParent().getFileName().toString());
        assertEquals(cacheHome.resolve("VureDedovuzuZiv"), library.getParent().getParent());
        assertEquals("rw-------", mode(library));
        for (Path made : Arrays.asList(library.getParent(), library.getParent().getParent(), cacheHome)) {
            assertEquals("rwx------", mode(made), made.toString());
        }

        FileTime extracted = Files.getLastModifiedTime(library);
        Thread.sleep(20);
        Processes.Result second = probe(Processes.BUNDLED_JAR);
        assertEquals(0, second.exit, second.toString());
        assertEquals(extracted, Files.getLastModifiedTime(library), "extracted again");
    }

    @Test
    void libraryPathComesBeforeTheBundledCopy() throws Exception {
        Processes.Result result = probe(Processes.BUNDLED_JAR,
                "-Djava.library.path=" + Processes.BUILD.resolve("lib"));
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
        assertFalse(Files.exists(cacheHome), "the bundled copy was extracted");
    }

    @Test
    void namedLibraryComesFirst() throws Exception {
        Processes.Result result = probe(Processes.CLASSES_JAR, "-Dvurededovuzuziv.library="
                + Processes.BUILD.resolve("lib/libVureDedovuzuZiv.so"));
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
    }

    @Test
    void missingNamedLibraryIsAnErrorNamingIt() throws Exception {
        Path missing = folder.resolve("nowhere/libVureDedovuzuZiv.so");
        Processes.Result result = probe(Processes.BUNDLED_JAR, "-Dvurededovuzuziv.library=" + missing);
        assertNotEquals(0, result.exit);
        assertTrue(result.err.contains("UnsatisfiedLinkError: Cannot load the native library " + missing
                + " named by -Dvurededovuzuziv.library: no such file"), result.toString());
        assertFalse(Files.exists(cacheHome), "fell back to the bundled copy");
    }

    @Test
    void platformWithoutALibraryIsNamedWithWhatTheJarHolds() throws Exception {
        Processes.Result result = probe(Processes.BUNDLED_JAR, "-Dos.arch=sparc");
        assertNotEquals(0, result.exit);
        assertTrue(result.err.contains("Found no native library VureDedovuzuZiv for this platform "
                + "(os.name=Linux, os.arch=sparc, looked for /native/linux-sparc/libVureDedovuzuZiv.so)"),
                result.toString());
        assertTrue(result.err.contains("in the jar " + Processes.BUNDLED_JAR + ", which holds "
                + "linux-x86_64/libVureDedovuzuZiv.so"), result.toString());
    }

    /**
     * An aarch64 JVM (os.arch aarch64, or arm64 as some name it) gets the jar's linux-aarch64
     * copy: here, on another machine, extracting and checking it works and only the load fails.
     */
    @ParameterizedTest
    @CsvSource({"aarch64", "arm64"})
    void aarch64JvmPicksTheAarch64Library(String arch) throws Exception {
        String hash;
        try (JarFile jar = new JarFile(Processes.BUNDLED_JAR.toFile())) {
            String sums = new String(readAll(jar, "native/SHA256SUMS"), StandardCharsets.UTF_8);
            hash = Arrays.stream(sums.split("\n")).filter(l -> l.endsWith("  linux-aarch64/libVureDedovuzuZiv.so"))
                    .map(l -> l.substring(0, 64)).findFirst().orElse(null);
        }
        assumeTrue(hash != null, "the jar holds no linux-aarch64 library (no aarch64 cross compiler)");
        Processes.Result result = probe(Processes.BUNDLED_JAR, "-Dos.arch=" + arch);
        assertNotEquals(0, result.exit);
        Path extracted = cacheHome.resolve("VureDedovuzuZiv").resolve(hash).resolve("libVureDedovuzuZiv.so");
        assertEquals(extracted, cachedLibrary());
        assertEquals(hash, sha256(extracted));
        assertTrue(result.err.contains("Cannot load the native library " + extracted.toRealPath()
                + " (extracted from the jar " + Processes.BUNDLED_JAR + ")"), result.toString());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"no library at all", "one byte changed, same size", "the same bytes, one more at the end"})
    void tamperedCachedLibraryIsReplacedNotLoaded(String how) throws Exception {
        assertEquals(0, probe(Processes.BUNDLED_JAR).exit);
        Path library = cachedLibrary();
        byte[] bytes = Files.readAllBytes(library);
        if (how.startsWith("no library")) {
            // Loading this would fail the run.
            bytes = "not a shared object".getBytes(StandardCharsets.UTF_8);
        } else if (how.startsWith("one byte")) {
            bytes[bytes.length / 2] ^= 0x01;
        } else {
            bytes = Arrays.copyOf(bytes, bytes.length + 1);
        }
        Files.write(library, bytes);

        Processes.Result result = probe(Processes.BUNDLED_JAR);
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
        assertEquals(library.getParent().getFileName().toString(), sha256(library));
        assertEquals("rw-------", mode(library));
    }

    @ParameterizedTest(name = "{0} as {1}")
    @CsvSource({
        "cache home, rwxrwx---",
        "cache home, rwx---rwx",
        "VureDedovuzuZiv, rwxrwxr-x",
        "hash folder, rwx----w-",
        "hash folder, rwx-w----",
    })
    void cacheFolderWritableByOthersIsRefused(String which, String mode) throws Exception {
        assertEquals(0, probe(Processes.BUNDLED_JAR).exit);
        Path target = folderNamed(which);
        Files.setPosixFilePermissions(target, PosixFilePermissions.fromString(mode));

        Processes.Result result = probe(Processes.BUNDLED_JAR);
        assertNotEquals(0, result.exit);
        assertEquals("", result.out);
        assertTrue(result.err.contains("Refusing to use the cache folder " + target.toRealPath()
                + ": it is writable by others (" + mode + ")"), result.toString());
    }

    @Test
    void cacheFolderOwnedBySomeoneElseIsRefused() throws Exception {
        assumeTrue(System.getProperty("user.name").equals("root"), "only root can give a folder away");
        assertEquals(0, probe(Processes.BUNDLED_JAR).exit);
        Path target = folderNamed("VureDedovuzuZiv");
        UserPrincipal nobody = target.getFileSystem().getUserPrincipalLookupService()
                .lookupPrincipalByName("nobody");
        Files.setOwner(target, nobody);

        Processes.Result result = probe(Processes.BUNDLED_JAR);
        assertNotEquals(0, result.exit);
        assertTrue(result.err.contains("Refusing to use the cache folder " + target.toRealPath()
                + ": it is owned by nobody"), result.toString());
    }

    @Test
    void hashFolderReplacedByALinkIsRefused() throws Exception {
        assertEquals(0, probe(Processes.BUNDLED_JAR).exit);
        Path hashFolder = folderNamed("hash folder");
        Path elsewhere = folder.resolve("elsewhere");
        Files.move(hashFolder, elsewhere);
        Files.createSymbolicLink(hashFolder, elsewhere);

        Processes.Result result = probe(Processes.BUNDLED_JAR);
        assertNotEquals(0, result.exit);
        assertTrue(result.err.contains("Refusing to use the cache folder " + hashFolder
                + ": it is not a folder (or is a symbolic link)"), result.toString());
    }

    /**
     * A cache home that cannot be made (below a file) falls back to java.io.tmpdir; a shared
     * sticky one (like /tmp) is used through a private subfolder. Either way the folder the cache
     * lives in is the user's own and named for them.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "cache home below a file, tmp",
        "cache home shared and sticky, cache",
    })
    void cacheHomeNotOwnUsesAPrivateFolder(String how, String expectedUnder) throws Exception {
        Path tmp = sharedSticky(folder.resolve("tmp"));
        Path file = Files.write(folder.resolve("file"), new byte[0]);
        Path home = how.contains("below a file") ? file.resolve("cache") : sharedSticky(cacheHome);

        Processes.Result result = probe(home, Processes.BUNDLED_JAR, "-Djava.io.tmpdir=" + tmp);
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
        assertEquals("", result.err);
        Path base = folder.resolve(expectedUnder).resolve("VureDedovuzuZiv-" + System.getProperty("user.name"));
        try (Stream<Path> files = Files.walk(base)) {
            Path library = files.filter(Files::isRegularFile).findFirst().orElseThrow(AssertionError::new);
            assertEquals(base, library.getParent().getParent());
            assertEquals(sha256(library), library.getParent().getFileName().toString());
        }
        assertEquals("rwx------", mode(base));
    }

    /**
     * Another user who made the per-user folder in the shared temporary folder first cannot keep
     * the library from loading: a fresh private folder is used, and removed at exit.
     */
    @Test
    void aPerUserFolderSomeoneElseMadeFirstIsPassedOver() throws Exception {
        assumeTrue(System.getProperty("user.name").equals("root"), "only root can give a folder away");
        Path tmp = sharedSticky(folder.resolve("tmp"));
        Path squatted = Files.createDirectory(tmp.resolve("VureDedovuzuZiv-root"));
        Files.setOwner(squatted, nobody());
        Path file = Files.write(folder.resolve("file"), new byte[0]);

        Processes.Result result = probe(file.resolve("cache"), Processes.BUNDLED_JAR, "-Djava.io.tmpdir=" + tmp);
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
        try (Stream<Path> left = Files.list(tmp); Stream<Path> inside = Files.list(squatted)) {
            assertEquals(Arrays.asList(squatted), left.collect(Collectors.toList()), "the fresh folder is left");
            assertEquals(0, inside.count(), "something was made in the other user's folder");
        }
        assertEquals(nobody(), Files.getOwner(squatted));
    }

    /** Root with another user's cache home (sudo -E) refuses it and makes nothing there. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({"their cache home", "a missing cache home in their folder"})
    void anotherUsersCacheHomeIsRefusedAndLeftAlone(String how) throws Exception {
        assumeTrue(System.getProperty("user.name").equals("root"), "only root can give a folder away");
        Path theirs = Files.createDirectory(folder.resolve("theirs"));
        Files.setOwner(theirs, nobody());
        Path home = how.startsWith("their") ? theirs : theirs.resolve(".cache");

        Processes.Result result = probe(home, Processes.BUNDLED_JAR);
        assertNotEquals(0, result.exit, result.toString());
        assertTrue(result.err.contains("Refusing to use the cache folder " + home), result.toString());
        try (Stream<Path> inside = Files.list(theirs)) {
            assertEquals(0, inside.count(), "root made folders in another user's cache");
        }
    }

    /**
     * An empty or relative entry of java.library.path (LD_LIBRARY_PATH ending in ':') would mean
     * the working folder: a library planted there is never tried.
     */
    @ParameterizedTest(name = "java.library.path=\"{0}\"")
    @CsvSource(value = {"''", "':'", "'.'", "'planted'"}, quoteCharacter = '\'')
    void emptyAndRelativeLibraryPathEntriesAreIgnored(String path) throws Exception {
        Files.write(folder.resolve("libVureDedovuzuZiv.so"), "not a library".getBytes(StandardCharsets.UTF_8));
        Files.createDirectories(folder.resolve("planted"));
        Files.write(folder.resolve("planted/libVureDedovuzuZiv.so"), "not a library".getBytes(StandardCharsets.UTF_8));

        Processes.Result result = probeIn(folder, cacheHome, Processes.BUNDLED_JAR, "-Djava.library.path=" + path);
        assertEquals(0, result.exit, result.toString());
        assertEquals(PROBE_OUTPUT, result.out);
    }

    private static UserPrincipal nobody() throws IOException {
        return Paths.get("/").getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
    }

    @Test
    void noUsableFolderSaysWhatToSet() throws Exception {
        Path file = Files.write(folder.resolve("file"), new byte[0]);
        Processes.Result result = probe(file.resolve("cache"), Processes.BUNDLED_JAR,
                "-Djava.io.tmpdir=" + file.resolve("tmp"));
        assertNotEquals(0, result.exit);
        assertTrue(result.err.contains("Cannot extract the native library /native/linux-x86_64/"
                + "libVureDedovuzuZiv.so from the jar " + Processes.BUNDLED_JAR + " into a cache folder; "
                + "tried under " + file.resolve("cache") + " ("), result.toString());
        assertTrue(result.err.contains(" and " + file.resolve("tmp") + " ("), result.toString());
        assertTrue(result.err.contains("Set XDG_CACHE_HOME to a folder of yours, or give the library "
                + "with -Dvurededovuzuziv.library=/path/to/libVureDedovuzuZiv.so."), result.toString());
    }

    private static Path sharedSticky(Path folder) throws IOException {
        Files.createDirectories(folder);
        Files.setAttribute(folder, "unix:mode", 01777);
        return folder;
    }

    private Path folderNamed(String which) throws IOException {
        switch (which) {
            case "cache home":
                return cacheHome;
            case "VureDedovuzuZiv":
                return cacheHome.resolve("VureDedovuzuZiv");
            default:
                return cachedLibrary().getParent();
        }
    }
}
