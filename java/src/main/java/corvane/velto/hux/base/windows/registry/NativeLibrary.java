package corvane.velto.hux.base.windows.registry;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Loads the native library that implements the methods of {@link RegistryKey}, in this order:
 *
 * <ol>
 *   <li>the file named by the system property {@value #LIBRARY_PROPERTY}, when set;
 *   <li>the library found on {@code java.library.path};
 *   <li>the library bundled in the jar for the running platform, extracted once into a per-user
 *       cache folder named by its SHA-256 ({@code $XDG_CACHE_HOME/VureDedovuzuZiv/<sha256>/},
 *       {@code ~/.cache} by default; {@code %LOCALAPPDATA%\VureDedovuzuZiv\<sha256>\} on
 *       Windows). When that cache home cannot be made or written (no usable home), the same
 *       layout under {@code java.io.tmpdir} is used instead.
 * </ol>
 *
 * <p>A cached file is only loaded from folders owned by the user and writable by nobody else,
 * and only when it is the jar's copy by size and CRC-32 (as the jar's directory records them);
 * the jar's copy is checked against the SHA-256 of the jar's index before it is written, and a
 * file that does not match is replaced by a fresh copy from the jar first. In a shared sticky folder (mode 1777, like /tmp) the cache lives in a
 * private subfolder, {@code VureDedovuzuZiv-<user>}, instead.
 */
final class NativeLibrary {
    static final String NAME = "VureDedovuzuZiv";
    static final String LIBRARY_PROPERTY = "vurededovuzuziv.library";

    private static final String INDEX = "/native/SHA256SUMS";
    private static final Set<PosixFilePermission> OWNER_ONLY_FOLDER =
            PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_ONLY_FILE =
            PosixFilePermissions.fromString("rw-------");
    private static final Set<PosixFilePermission> WRITABLE_BY_OTHERS =
            EnumSet.of(PosixFilePermission.GROUP_WRITE, PosixFilePermission.OTHERS_WRITE);
    // The Windows accounts that may write to any user's folders anyway.
    private static final List<String> WINDOWS_TRUSTED = Arrays.asList(
            "NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators", "CREATOR OWNER");
    private static final Set<AclEntryPermission> ACL_WRITES = EnumSet.of(
            AclEntryPermission.WRITE_DATA, AclEntryPermission.APPEND_DATA,
            AclEntryPermission.DELETE_CHILD, AclEntryPermission.WRITE_ACL,
            AclEntryPermission.WRITE_OWNER, AclEntryPermission.DELETE);
    private static final int STICKY = 01000;

    private static boolean loaded;

    private NativeLibrary() {
    }

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String named = System.getProperty(LIBRARY_PROPERTY);
        if (named != null && !named.isEmpty()) {
            loadNamed(named);
        } else if (!loadFromLibraryPath()) {
            loadBundled();
        }
        loaded = true;
    }

    private static void loadNamed(String named) {
        Path file;
        try {
            file = Paths.get(named).toAbsolutePath();
        } catch (InvalidPathException e) {
            throw failure("Cannot load the native library '" + named + "' named by -D"
                    + LIBRARY_PROPERTY + ": not a valid path", e);
        }
        if (!Files.isRegularFile(file)) {
            throw failure("Cannot load the native library " + file + " named by -D"
                    + LIBRARY_PROPERTY + ": no such file", null);
        }
        loadFile(file, "named by -D" + LIBRARY_PROPERTY);
    }

    private static void loadFile(Path file, String origin) {
        try {
            System.load(file.toString());
        } catch (UnsatisfiedLinkError e) {
            throw failure("Cannot load the native library " + file + " (" + origin + "): "
                    + e.getMessage(), e);
        }
    }

    /**
     * False when java.library.path holds no such library; a library there that fails is fatal. Only
     * absolute entries are looked in: an empty or relative one would mean the working folder,
     * where anyone who can write it could plant a library.
     */
    private static boolean loadFromLibraryPath() {
        String fileName = System.mapLibraryName(NAME);
        for (String folder : libraryPath()) {
            Path candidate;
            try {
                if (folder.isEmpty() || !Paths.get(folder).isAbsolute()) {
                    continue;
                }
                candidate = Paths.get(folder, fileName);
            } catch (InvalidPathException ignored) {
                continue;  // not a folder the JVM could look in either
            }
            if (Files.isRegularFile(candidate)) {
                loadFile(candidate, "found on java.library.path");
                return true;
            }
        }
        return false;
    }

    private static void loadBundled() {
        Map<String, String> index = readIndex();
        String platform = platform();
        String fileName = System.mapLibraryName(NAME);
        String entry = platform + "/" + fileName;
        String hash = platform == null ? null : index.get(entry);
        if (hash == null) {
            throw failure("Found no native library " + NAME + " for this platform (os.name="
                    + System.getProperty("os.name") + ", os.arch=" + System.getProperty("os.arch")
                    + (platform == null ? "" : ", looked for /native/" + entry)
                    + "). Looked for " + fileName + " on java.library.path="
                    + System.getProperty("java.library.path") + " and in the jar " + jarLocation()
                    + ", which holds " + (index.isEmpty() ? "no native libraries"
                            : String.join(", ", index.keySet()))
                    + ". Give a library built for this platform with -D" + LIBRARY_PROPERTY
                    + "=/path/to/" + fileName + ".", null);
        }
        Path extracted = extractSomewhere(entry, hash, fileName);
        try {
            System.load(extracted.toString());
        } catch (UnsatisfiedLinkError e) {
            throw failure("Cannot load the native library " + extracted + " (extracted from the jar "
                    + jarLocation() + "): " + e.getMessage(), e);
        }
    }

    /**
     * The entry extracted under the cache home, or under java.io.tmpdir when the cache home cannot
     * be made or written. A folder found but not trusted is refused, never passed over.
     */
    private static Path extractSomewhere(String entry, String hash, String fileName) {
        List<String> tried = new ArrayList<>();
        IOException first = null;
        for (Path home : Arrays.asList(cacheHome(), tmpHome())) {
            try {
                if (!home.isAbsolute()) {
                    throw new IOException("not an absolute path");
                }
                return extract(home, entry, hash, fileName);
            } catch (IOException | InvalidPathException e) {
                tried.add(home + " (" + e + ")");
                if (first == null && e instanceof IOException) {
                    first = (IOException) e;
                }
            }
        }
        throw failure("Cannot extract the native library /native/" + entry + " from the jar "
                + jarLocation() + " into a cache folder; tried under " + String.join(" and ", tried)
                + ". Set " + (isWindows() ? "LOCALAPPDATA" : "XDG_CACHE_HOME")
                + " to a folder of yours, or give the library with -D" + LIBRARY_PROPERTY
                + "=/path/to/" + fileName + ".", first);
    }

    /** The cached copy of the entry, checked, and extracted afresh when missing or not trusted. */
    private static Path extract(Path home, String entry, String hash, String fileName) throws IOException {
        boolean posix = isPosix();
        UserPrincipal user = currentUser();
        if (!Files.isDirectory(home)) {
            if (posix) {
                // Made only below a folder of the user's (or root's): never in another user's.
                Path existing = home.toAbsolutePath().getParent();
                while (existing != null && !Files.exists(existing)) {
                    existing = existing.getParent();
                }
                String problem = existing == null ? null : ancestorProblem(existing, user);
                if (problem != null) {
                    throw failure("Refusing to use the cache folder " + home + ": its parent "
                            + existing + " " + problem + ".", null);
                }
                Files.createDirectories(home, ownerOnly(OWNER_ONLY_FOLDER));
            } else {
                Files.createDirectories(home);
            }
        }
        home = home.toRealPath();
        // A shared sticky home (/tmp) is not ours, but a folder of ours inside it can be.
        boolean shared = posix && isSharedSticky(home);
        if (posix && !shared) {
            // Checked before anything is made in it: root never leaves folders in another user's cache.
            checkFolder(home, user, posix);
            checkAncestors(home.getParent(), home, user);
        }
        Path base = home.resolve(shared ? NAME + "-" + user.getName().replaceAll("[^A-Za-z0-9_.-]", "_") : NAME);
        makeFolder(base, posix);
        boolean fresh = shared && posixFolderProblem(base, user) != null;
        if (fresh) {
            // Someone else took the user's name there first: a fresh folder of ours, gone at exit.
            base = Files.createTempDirectory(home, base.getFileName() + "-", ownerOnly(OWNER_ONLY_FOLDER));
            base.toFile().deleteOnExit();
        }
        Path folder = base.resolve(hash);
        makeFolder(folder, posix);
        if (fresh) {
            folder.toFile().deleteOnExit();
            folder.resolve(fileName).toFile().deleteOnExit();  // deleted first: the reverse order
        }
        for (Path own : shared ? Arrays.asList(folder, base) : Arrays.asList(folder, base, home)) {
            checkFolder(own, user, posix);
        }
        if (posix && shared) {
            checkAncestors(home, base, user);
        }
        Path target = folder.resolve(fileName);
        // What every start pays: the cached file's size and CRC-32 against the jar's entry, read
        // from the jar's directory without inflating it. CRC-32 runs natively this early, where a
        // byte-for-byte comparison or a SHA-256 runs interpreted and costs a first answer 20 ms.
        // It catches any damage or change short of a forgery, and forging it takes write access
        // to folders that only the user can write, checked above. The jar's copy itself is
        // checked against the SHA-256 of the index before it is ever written.
        Stamp stamp = readStamp("/native/" + entry);
        if (stamp != null && fileProblem(target, stamp, hash, user, posix) == null) {
            return target;
        }
        byte[] bundled = readResource("/native/" + entry);
        if (bundled == null) {
            throw new IOException("the jar lists /native/" + entry + " in " + INDEX + " but does not hold it");
        }
        if (stamp == null) {
            stamp = Stamp.of(bundled);
            if (fileProblem(target, stamp, hash, user, posix) == null) {
                return target;
            }
        }
        String actual = hex(sha256().digest(bundled));
        if (!actual.equals(hash)) {
            throw new IOException("the jar's /native/" + entry + " has SHA-256 " + actual
                    + " but " + INDEX + " says " + hash + "; the jar is damaged");
        }
        // Missing, or changed since extraction: never loaded, replaced by the jar's copy.
        Path partial = posix
                ? Files.createTempFile(folder, "." + fileName + ".", ".part", ownerOnly(OWNER_ONLY_FILE))
                : Files.createTempFile(folder, "." + fileName + ".", ".part");
        try {
            try (OutputStream out = Files.newOutputStream(partial)) {
                out.write(bundled);
            }
            try {
                Files.move(partial, target, StandardCopyOption.ATOMIC_MOVE,
                        StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(partial, target, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(partial);
        }
        String problem = fileProblem(target, Stamp.of(bundled), hash, user, posix);
        if (problem != null) {
            throw failure("Refusing to load the native library " + target + ": " + problem, null);
        }
        return target;
    }

    private static void checkFolder(Path own, UserPrincipal user, boolean posix) throws IOException {
        String problem = posix ? posixFolderProblem(own, user) : windowsFolderProblem(own, user);
        if (problem != null) {
            throw failure("Refusing to use the cache folder " + own + ": " + problem
                    + ". It must be owned by you (" + user.getName()
                    + ") and writable by nobody else; fix it" + (posix ? " (chmod 700 " + own + ")" : "")
                    + " or remove it.", null);
        }
    }

    private static void checkAncestors(Path from, Path below, UserPrincipal user) throws IOException {
        for (Path above = from; above != null; above = above.getParent()) {
            String problem = ancestorProblem(above, user);
            if (problem != null) {
                throw failure("Refusing to use the cache folder " + below + ": its parent "
                        + above + " " + problem + ".", null);
            }
        }
    }

    private static void makeFolder(Path folder, boolean posix) throws IOException {
        if (Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            return;
        }
        try {
            if (posix) {
                Files.createDirectory(folder, ownerOnly(OWNER_ONLY_FOLDER));
            } else {
                Files.createDirectory(folder);
            }
        } catch (FileAlreadyExistsException e) {
            // Made meanwhile by another JVM, or not a folder: the checks that follow decide.
        }
    }

    /** Why the cached file must not be loaded, or null when it may. */
    private static String fileProblem(Path file, Stamp bundled, String hash, UserPrincipal user,
            boolean posix) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            return "it is missing or not a regular file";
        }
        UserPrincipal owner = Files.getOwner(file, LinkOption.NOFOLLOW_LINKS);
        if (!owner.equals(user)) {
            return "it is owned by " + owner.getName() + ", not by you";
        }
        if (posix) {
            Set<PosixFilePermission> mode = Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS);
            if (!disjoint(mode, WRITABLE_BY_OTHERS)) {
                return "it is writable by others (" + PosixFilePermissions.toString(mode) + ")";
            }
        }
        if (Files.size(file) != bundled.size || crc32Of(file) != bundled.crc) {
            return "it is not the jar's copy, whose SHA-256 is " + hash + " as the jar's " + INDEX + " says";
        }
        return null;
    }

    private static String posixFolderProblem(Path folder, UserPrincipal user) throws IOException {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            return "it is not a folder (or is a symbolic link)";
        }
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        if (!owner.equals(user)) {
            return "it is owned by " + owner.getName();
        }
        Set<PosixFilePermission> mode = Files.getPosixFilePermissions(folder, LinkOption.NOFOLLOW_LINKS);
        if (!disjoint(mode, WRITABLE_BY_OTHERS)) {
            return "it is writable by others (" + PosixFilePermissions.toString(mode) + ")";
        }
        return null;
    }

    /** Above the cache home, root's folders and sticky shared ones (/tmp) are trusted too. */
    private static String ancestorProblem(Path folder, UserPrincipal user) throws IOException {
        UserPrincipal owner = Files.getOwner(folder);
        if (!owner.equals(user) && !owner.getName().equals("root")) {
            return "is owned by " + owner.getName();
        }
        Set<PosixFilePermission> mode = Files.getPosixFilePermissions(folder);
        if (!disjoint(mode, WRITABLE_BY_OTHERS) && !isSticky(folder)) {
            return "is writable by others (" + PosixFilePermissions.toString(mode) + ")";
        }
        return null;
    }

    private static boolean isSharedSticky(Path folder) throws IOException {
        Set<PosixFilePermission> mode = Files.getPosixFilePermissions(folder, LinkOption.NOFOLLOW_LINKS);
        return !disjoint(mode, WRITABLE_BY_OTHERS) && isSticky(folder);
    }

    private static boolean isSticky(Path folder) {
        try {
            Object mode = Files.getAttribute(folder, "unix:mode");
            return mode instanceof Integer && ((Integer) mode & STICKY) != 0;
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }

    private static String windowsFolderProblem(Path folder, UserPrincipal user) throws IOException {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            return "it is not a folder (or is a link)";
        }
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        if (!owner.equals(user) && !isWindowsTrusted(owner)) {
            return "it is owned by " + owner.getName();
        }
        AclFileAttributeView view = Files.getFileAttributeView(folder, AclFileAttributeView.class,
                LinkOption.NOFOLLOW_LINKS);
        if (view == null) {
            return null;
        }
        for (AclEntry entry : view.getAcl()) {
            if (entry.type() == AclEntryType.ALLOW && !disjoint(entry.permissions(), ACL_WRITES)
                    && !entry.principal().equals(user) && !isWindowsTrusted(entry.principal())) {
                return "it is writable by " + entry.principal().getName();
            }
        }
        return null;
    }

    private static boolean isWindowsTrusted(UserPrincipal principal) {
        for (String trusted : WINDOWS_TRUSTED) {
            if (trusted.equalsIgnoreCase(principal.getName())) {
                return true;
            }
        }
        return false;
    }

    private static UserPrincipal currentUser() throws IOException {
        // /proc/self is owned by the process's own user, whatever user.name says.
        Path self = Paths.get("/proc/self");
        if (Files.isDirectory(self)) {
            return Files.getOwner(self);
        }
        return FileSystems.getDefault().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name"));
    }

    private static boolean isPosix() {
        return FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
    }

    private static boolean isWindows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    /** The per-user cache home: %LOCALAPPDATA% on Windows, else $XDG_CACHE_HOME or ~/.cache. */
    static Path cacheHome() {
        String home = System.getProperty("user.home");
        if (isWindows()) {
            String local = System.getenv("LOCALAPPDATA");
            return local != null && Paths.get(local).isAbsolute()
                    ? Paths.get(local) : Paths.get(home, "AppData", "Local");
        }
        String xdg = System.getenv("XDG_CACHE_HOME");
        // The XDG rules ignore a relative path.
        return xdg != null && xdg.startsWith("/") ? Paths.get(xdg) : Paths.get(home, ".cache");
    }

    /** Where the cache goes when its home is not usable: java.io.tmpdir. */
    static Path tmpHome() {
        return Paths.get(System.getProperty("java.io.tmpdir", ""));
    }

    /** The running JVM's platform as the jar names it (linux-x86_64, windows-x86, ...), or null. */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String system = os.startsWith("linux") ? "linux" : os.startsWith("windows") ? "windows" : null;
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x64")) {
            arch = "x86_64";
        } else if (arch.equals("x86") || arch.length() == 4 && arch.startsWith("i") && arch.endsWith("86")
                && arch.charAt(1) >= '3' && arch.charAt(1) <= '6') {
            arch = "x86";
        } else if (arch.equals("arm64")) {
            arch = "aarch64";
        }
        return system == null || !isNameText(arch, false) ? null : system + "-" + arch;
    }

    /** The jar's index: platform/file to SHA-256, in the jar's order. */
    private static Map<String, String> readIndex() {
        Map<String, String> index = new LinkedHashMap<>();
        byte[] text;
        try {
            text = readResource(INDEX);
        } catch (IOException e) {
            throw failure("Cannot read " + INDEX + " from the jar " + jarLocation() + ": " + e, e);
        }
        if (text == null) {
            return index;
        }
        for (String line : new String(text, StandardCharsets.UTF_8).split("\n")) {
            if (isIndexLine(line)) {
                index.put(line.substring(66), line.substring(0, 64));
            }
        }
        return index;
    }

    /** sha256sum's lines: the hash, two spaces (or space and '*'), platform/file. */
    private static boolean isIndexLine(String line) {
        if (line.length() < 69 || line.charAt(64) != ' ' || (line.charAt(65) != ' ' && line.charAt(65) != '*')) {
            return false;
        }
        for (int i = 0; i < 64; i++) {
            char c = line.charAt(i);
            if (!(c >= '0' && c <= '9' || c >= 'a' && c <= 'f')) {
                return false;
            }
        }
        String name = line.substring(66);
        int slash = name.indexOf('/');
        return slash > 0 && slash < name.length() - 1 && name.indexOf('/', slash + 1) < 0
                && isNameText(name.replace('/', '_'), true);
    }

    /** Letters, digits, '_' (and '.' and '-' when allowed): the only characters of a name. */
    private static boolean isNameText(String text, boolean dotsAndDashes) {
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            boolean plain = c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c == '_';
            if (!plain && !(dotsAndDashes && (c == '.' || c == '-'))) {
                return false;
            }
        }
        return !text.isEmpty();
    }

    /** A file's size and CRC-32. */
    private static final class Stamp {
        final long size;
        final long crc;

        Stamp(long size, long crc) {
            this.size = size;
            this.crc = crc;
        }

        static Stamp of(byte[] bytes) {
            CRC32 crc = new CRC32();
            crc.update(bytes, 0, bytes.length);
            return new Stamp(bytes.length, crc.getValue());
        }
    }

    /**
     * The size and CRC-32 of a resource as the directory of the jar these classes came from records
     * them, or null when the classes come from elsewhere or the jar does not record them.
     */
    private static Stamp readStamp(String name) throws IOException {
        File jar = jarFile();
        if (jar == null) {
            return null;
        }
        try (ZipFile zip = new ZipFile(jar)) {
            ZipEntry entry = zip.getEntry(name.substring(1));
            if (entry == null || zip.getEntry(INDEX.substring(1)) == null || entry.getSize() < 0
                    || entry.getCrc() < 0) {
                return null;
            }
            return new Stamp(entry.getSize(), entry.getCrc());
        }
    }

    /** The CRC-32 of a whole file. */
    private static long crc32Of(Path file) throws IOException {
        CRC32 crc = new CRC32();
        try (InputStream in = new FileInputStream(file.toFile())) {
            byte[] buffer = new byte[65536];
            for (int n; (n = in.read(buffer)) > 0; ) {
                crc.update(buffer, 0, n);
            }
        }
        return crc.getValue();
    }

    /**
     * A resource of the jar, or null when there is none. Read straight from the jar file these
     * classes came from when it holds the index: the zip the class loader has open is shared, and
     * the resource URL machinery, which costs a JVM's first use several milliseconds, is skipped.
     * Otherwise (classes from a folder, say) through the class loader.
     */
    private static byte[] readResource(String name) throws IOException {
        File jar = jarFile();
        if (jar != null) {
            try (ZipFile zip = new ZipFile(jar)) {
                ZipEntry entry = zip.getEntry(name.substring(1));
                if (zip.getEntry(INDEX.substring(1)) != null) {
                    return entry == null ? null : readAll(zip.getInputStream(entry));
                }
            }
        }
        InputStream in = NativeLibrary.class.getResourceAsStream(name);
        return in == null ? null : readAll(in);
    }

    /** The jar file holding these classes, or null when they come from elsewhere. */
    private static File jarFile() {
        try {
            URL location = NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation();
            if (location.getProtocol().equals("file") && location.getPath().endsWith(".jar")) {
                File file = new File(location.toURI());
                return file.isFile() ? file : null;
            }
        } catch (Exception e) {
            // No location to read from: the class loader is asked instead.
        }
        return null;
    }

    /** The whole stream, closed. java.io streams: the JVM has their classes loaded already. */
    private static byte[] readAll(InputStream stream) throws IOException {
        try (InputStream in = stream) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(1 << 18);
            byte[] buffer = new byte[65536];
            for (int n; (n = in.read(buffer)) > 0; ) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        }
    }

    private static String jarLocation() {
        try {
            URL location = NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation();
            return location.getProtocol().equals("file") ? new File(location.toURI()).getPath()
                    : location.toString();
        } catch (Exception e) {
            return "holding " + NativeLibrary.class.getName();
        }
    }

    private static List<String> libraryPath() {
        String path = System.getProperty("java.library.path", "");
        return new ArrayList<>(Arrays.asList(path.split(File.pathSeparator)));
    }

    private static <T> boolean disjoint(Set<T> a, Set<T> b) {
        for (T t : a) {
            if (b.contains(t)) {
                return false;
            }
        }
        return true;
    }

    private static FileAttribute<Set<PosixFilePermission>> ownerOnly(Set<PosixFilePermission> mode) {
        return PosixFilePermissions.asFileAttribute(mode);
    }

    private static MessageDigest sha256() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw failure("This JVM offers no SHA-256 to check the native library with", e);
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
        }
        return text.toString();
    }

    private static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }
}
