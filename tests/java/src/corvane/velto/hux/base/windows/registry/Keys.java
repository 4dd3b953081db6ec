package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.function.Executable;

/** Keys of the test fixture, and the assertions the tests share. */
final class Keys {
    static final String BASE = "Software\\VdzTest";
    static final String TYPES = BASE + "\\Types";
    static final String MISSING = BASE + "\\Missing";

    private Keys() {
    }

    static RegistryKey user(String path) {
        return new RegistryKey(RootKey.HKEY_CURRENT_USER, path);
    }

    static void assertRaises(String message, Executable call) {
        RegistryException e = assertThrows(RegistryException.class, call);
        assertEquals(message, e.getMessage());
    }
}
