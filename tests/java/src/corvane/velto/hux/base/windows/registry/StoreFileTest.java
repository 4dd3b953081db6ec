package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import org.junit.jupiter.api.Test;

/**
 * The store file stays as its owner made it through a JVM's writes and the
 * rewrites they cause: a symlinked path stays a link, the target keeps its
 * mode, owner, UTF-16 5.00 form with CRLF and its comments. Run on a
 * hand-written UTF-16LE fixture.
 */
class StoreFileTest {
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));
    private static final int NOBODY = 65534;

    @Test
    void writesThroughALinkKeepTheUsersFile() throws Exception {
        // Before the library's first call: the store path becomes a link.
        Path folder = STORE.getParent().resolve("real");
        Files.createDirectory(folder);
        Path target = folder.resolve("settings.reg");
        Files.move(STORE, target);
        Files.createSymbolicLink(STORE, Paths.get("real/settings.reg"));
        Files.setPosixFilePermissions(target, PosixFilePermissions.fromString("rw-r--r--"));
        boolean root = "root".equals(System.getProperty("user.name"));
        Object before = Files.getAttribute(target, "unix:ino");

        RegistryKey key = Keys.user(Keys.BASE);
        for (int i = 0; i < 3000 && before.equals(Files.getAttribute(target, "unix:ino")); i++) {
            assertTrue(key.writeValue("Counter", "value number " + i));
        }
        assertNotEquals(before, Files.getAttribute(target, "unix:ino"), "never rewritten");
        assertTrue(Files.isSymbolicLink(STORE));
        assertEquals("rw-r--r--", PosixFilePermissions.toString(Files.getPosixFilePermissions(target)));
        byte[] bytes = Files.readAllBytes(target);
        assertEquals((byte) 0xFF, bytes[0]);
        assertEquals((byte) 0xFE, bytes[1]);
        String text = new String(bytes, 2, bytes.length - 2, StandardCharsets.UTF_16LE);
        assertTrue(text.startsWith("Windows Registry Editor Version 5.00\r\n\r\n"
                + "; Kept by hand: the settings of one app.\r\n"
                + "[HKEY_CURRENT_USER\\Software\\VdzTest]\r\n"), text);
        assertTrue(text.contains("\r\n; shown in the title bar\r\n\"Text\"=\"hello\"\r\n"), text);
        assertTrue(text.endsWith("\r\n\r\n; end of the settings\r\n"), text);
        assertEquals("hello", key.getValue("Text").getData());

        if (root) {
            // Given to uid 65534: root, whose environment names it, no longer uses it (a
            // privileged process takes a store path from its environment only when it is root's:
            // docs/security.md), and its owner goes on writing it.
            Files.setPosixFilePermissions(STORE.getParent(), PosixFilePermissions.fromString("rwxr-xr-x"));
            for (Path file : new Path[] {folder, target, folder.resolve("settings.reg.lock")}) {
                Files.setAttribute(file, "unix:uid", NOBODY, LinkOption.NOFOLLOW_LINKS);
                Files.setAttribute(file, "unix:gid", NOBODY, LinkOption.NOFOLLOW_LINKS);
            }
            assertFalse(key.writeValue("Text", "root's"));
            ChildJvm owner = ChildJvm.run(String.valueOf(NOBODY), "write", Keys.BASE, "Text", "owner's");
            assertEquals("true", owner.output);
            assertEquals("owner's", ChildJvm.run(String.valueOf(NOBODY), "read", Keys.BASE, "Text").output);
            for (Path file : new Path[] {target, folder.resolve("settings.reg.lock")}) {
                assertEquals(NOBODY, Files.getAttribute(file, "unix:uid"), file.toString());
            }
        }
    }
}
