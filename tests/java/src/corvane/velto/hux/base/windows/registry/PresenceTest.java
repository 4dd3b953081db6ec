package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class PresenceTest {
    @ParameterizedTest(name = "{0}: subkeys {1}, values {2}")
    @CsvSource({
        "OnlySubkeys, true, false",
        "OnlyValues, false, true",
        "OnlyDefault, false, true",
        "Empty, false, false",
        "Types, false, true",
    })
    void countsSubkeysAndValues(String key, boolean subkeys, boolean values) {
        RegistryKey k = Keys.user(Keys.BASE + "\\" + key);
        assertEquals(subkeys, k.hasSubkeys());
        assertEquals(values, k.hasValues());
    }

    @Test
    void rootsHaveSubkeys() {
        assertTrue(new RegistryKey(RootKey.HKEY_CURRENT_USER, "").hasSubkeys());
    }

    @Test
    void aKeyThatCannotBeOpenedRaises() {
        for (RegistryKey k : new RegistryKey[] {Keys.user(Keys.MISSING), new RegistryKey(null, Keys.BASE)}) {
            Keys.assertRaises("Error opening registry key", k::hasSubkeys);
            Keys.assertRaises("Error opening registry key", k::hasValues);
            Keys.assertRaises("Error opening registry key", () -> k.hasValue("x"));
        }
    }

    @Test
    void nullPathIsAQuietFalse() {
        RegistryKey k = new RegistryKey(RootKey.HKEY_CURRENT_USER, null);
        assertFalse(k.hasSubkeys());
        assertFalse(k.hasValues());
        assertFalse(k.hasValue("x"));
    }

    @Test
    void hasValueFindsNamesWithoutRegardToCase() {
        RegistryKey k = Keys.user(Keys.TYPES);
        assertTrue(k.hasValue("Sz"));
        assertTrue(k.hasValue("sZ"));
        assertTrue(k.hasValue("EmptyBinary"));
    }

    @Test
    void hasValueRaisesForAMissingNameRatherThanAnsweringFalse() {
        Keys.assertRaises("Error retreiving registry key information",
                () -> Keys.user(Keys.TYPES).hasValue("NoSuchValue"));
    }

    @Test
    void emptyNameAsksForTheDefaultValue() {
        assertTrue(Keys.user(Keys.BASE + "\\OnlyDefault").hasValue(""));
        Keys.assertRaises("Error retreiving registry key information",
                () -> Keys.user(Keys.BASE + "\\Empty").hasValue(""));
    }

    @Test
    void nullNameIsRefused() {
        assertThrows(NullPointerException.class, () -> Keys.user(Keys.TYPES).hasValue(null));
    }
}
