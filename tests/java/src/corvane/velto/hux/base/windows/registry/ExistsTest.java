package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ExistsTest {
    @ParameterizedTest(name = "{0} \"{1}\" exists: {2}")
    @CsvSource(delimiter = '|', value = {
        "HKEY_CURRENT_USER  | Software\\VdzTest                      | true",
        "HKEY_CURRENT_USER  | software\\VDZTEST                      | true",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\                    | true",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\OnlySubkeys\\Child   | true",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\With/Slash          | true",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\Caf\u00e9            | true",
        "HKEY_CURRENT_USER  | ''                                     | true",
        "HKEY_CLASSES_ROOT  | ''                                     | true",
        "HKEY_LOCAL_MACHINE | ''                                     | true",
        "HKEY_USERS         | ''                                     | true",
        "HKEY_CURRENT_CONFIG| ''                                     | true",
        "HKEY_LOCAL_MACHINE | Software\\VdzMachineOnly               | true",
        "HKEY_LOCAL_MACHINE | Software\\Classes\\.vdztest            | true",
        "HKEY_CLASSES_ROOT  | .VDZTEST                               | true",
        "HKEY_CLASSES_ROOT  | \\.vdztest                             | true",
        "HKEY_LOCAL_MACHINE | System\\CurrentControlSet\\Hardware Profiles\\Current\\VdzConfig | true",
        "HKEY_CURRENT_CONFIG| VdzConfig                              | true",
        "HKEY_CLASSES_ROOT  | VdzConfig                              | false",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\Missing             | false",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\OnlySubkeys\\Child\\X | false",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\Text                | false",
        "HKEY_CURRENT_USER  | \\Software\\VdzTest                    | false",
        "HKEY_CURRENT_USER  | Software/VdzTest                       | false",
        "HKEY_CURRENT_USER  | Software\\VdzTest\\With                | false",
        "HKEY_LOCAL_MACHINE | Software\\VdzTest                      | false",
        "HKEY_CURRENT_USER  | Software\\VdzMachineOnly               | false",
    })
    void answersForThePathAsTheRegistryReadsIt(RootKey root, String path, boolean expected) {
        assertEquals(expected, new RegistryKey(root, path).exists());
    }

    @Test
    void nullRootOrPathIsAQuietFalse() {
        assertFalse(new RegistryKey(null, Keys.BASE).exists());
        assertFalse(new RegistryKey(RootKey.HKEY_CURRENT_USER, null).exists());
        assertFalse(new RegistryKey(null, null).exists());
    }
}
