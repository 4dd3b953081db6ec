package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class WriteValueTest {
    private static final RegistryKey EMPTY = Keys.user(Keys.BASE + "\\Empty");
    private static final Path STORE = Paths.get(System.getenv("VUREDEDOVUZUZIV_REGISTRY"));

    @ParameterizedTest
    @ValueSource(strings = {"abc", "", "h\u00e9llo \u20ac", "emoji \ud83d\ude00", "nul \u0000 inside", "%PATH%"})
    void stringsReadBackAsWritten(String text) {
        RegistryKey key = Keys.user(Keys.BASE + "\\OnlyValues");
        assertTrue(key.writeValue("Text", text));
        RegistryValue value = key.getValue("Text");
        assertEquals(ValueType.REG_SZ, value.getType());
        assertEquals(text, value.getData());
    }

    @ParameterizedTest
    @ValueSource(ints = {0, 1, -1, Integer.MIN_VALUE, Integer.MAX_VALUE, 0x01020304})
    void integersReadBackAsWritten(int number) {
        RegistryKey key = Keys.user(Keys.BASE + "\\OnlyValues");
        assertTrue(key.writeValue("Number", number));
        RegistryValue value = key.getValue("Number");
        assertEquals(ValueType.REG_DWORD, value.getType());
        assertEquals(number, value.getData());
    }

    /**
     * The store writes a REG_SZ as "text" only when its bytes are the text and one NUL, and
     * anything else in hex: so these lines show the exact bytes stored.
     */
    @Test
    void theStoreHoldsTheExactBytes() throws Exception {
        assertTrue(EMPTY.writeValue("Three", "abc"));
        assertTrue(EMPTY.writeValue("Nothing", ""));
        assertTrue(EMPTY.writeValue("Minus", -1));
        assertTrue(EMPTY.writeValue("One", 1));
        List<String> lines = Files.readAllLines(STORE);
        assertEquals("\"Three\"=\"abc\"", lastLineFor(lines, "\"Three\"="));
        assertEquals("\"Nothing\"=\"\"", lastLineFor(lines, "\"Nothing\"="));
        assertEquals("\"Minus\"=dword:ffffffff", lastLineFor(lines, "\"Minus\"="));
        assertEquals("\"One\"=dword:00000001", lastLineFor(lines, "\"One\"="));
    }

    private static String lastLineFor(List<String> lines, String prefix) {
        String found = null;
        for (String line : lines) {
            if (line.startsWith(prefix)) {
                found = line;
            }
        }
        return found;
    }

    @Test
    void anEmptyNameSetsTheDefaultValue() {
        RegistryKey key = Keys.user(Keys.BASE + "\\OnlySubkeys");
        assertFalse(key.hasValues());
        assertTrue(key.writeValue("", "now set"));
        assertTrue(key.hasValues());
        assertEquals("now set", key.getValue("").getData());
    }

    @Test
    void aValueReplacedByAnotherTypeTakesTheNewType() {
        RegistryKey key = Keys.user(Keys.TYPES);
        assertTrue(key.writeValue("Changing", 42));
        assertTrue(key.writeValue("CHANGING", "text now"));
        RegistryValue value = key.getValue("Changing");
        assertEquals(ValueType.REG_SZ, value.getType());
        assertEquals("text now", value.getData());
        assertTrue(key.writeValue("Binary", 7));
        assertEquals(ValueType.REG_DWORD, key.getValue("Binary").getType());
    }

    @Test
    void theViewRootsWriteUnderTheMachineKeys() {
        RegistryKey classes = new RegistryKey(RootKey.HKEY_CLASSES_ROOT, ".vdztest");
        RegistryKey machine = new RegistryKey(RootKey.HKEY_LOCAL_MACHINE, "Software\\Classes\\.vdztest");
        assertEquals("vdzfile", machine.getValue("").getData());
        assertTrue(classes.writeValue("Content Type", "text/x-vdz"));
        assertEquals("text/x-vdz", machine.getValue("Content Type").getData());
        assertTrue(machine.writeValue("PerceivedType", "text"));
        assertEquals("text", classes.getValue("PerceivedType").getData());
        RegistryKey config = new RegistryKey(RootKey.HKEY_CURRENT_CONFIG, "VdzConfig");
        assertTrue(config.writeValue("Dpi", 96));
        assertEquals(96, new RegistryKey(RootKey.HKEY_LOCAL_MACHINE,
            "System\\CurrentControlSet\\Hardware Profiles\\Current\\VdzConfig").getValue("Dpi").getData());
    }

    @Test
    void aMissingKeyIsNeverCreated() throws Exception {
        byte[] before = Files.readAllBytes(STORE);
        RegistryKey missing = Keys.user(Keys.MISSING + "\\Deeper");
        assertFalse(missing.writeValue("x", "y"));
        assertFalse(missing.writeValue("x", 1));
        assertFalse(missing.exists());
        assertFalse(Keys.user(Keys.MISSING).exists());
        assertFalse(new RegistryKey(null, Keys.BASE).writeValue("x", "y"));
        assertFalse(new RegistryKey(RootKey.HKEY_CURRENT_USER, null).writeValue("x", 1));
        assertEquals(new String(before, "UTF-8"), new String(Files.readAllBytes(STORE), "UTF-8"));
    }

    @Test
    void nullArgumentsAreRefused() {
        assertThrows(NullPointerException.class, () -> EMPTY.writeValue(null, "x"));
        assertThrows(NullPointerException.class, () -> EMPTY.writeValue("x", null));
        assertThrows(NullPointerException.class, () -> EMPTY.writeValue(null, 1));
    }

    @Test
    void aValueWrittenInOneJvmIsReadInANewOne() throws Exception {
        assertTrue(EMPTY.writeValue("Shared", "from the parent"));
        ChildJvm reader = ChildJvm.run(null, "read", Keys.BASE + "\\Empty", "Shared");
        assertEquals(0, reader.exitCode, reader.output);
        assertEquals("from the parent", reader.output);

        ChildJvm writer = ChildJvm.run(null, "write", Keys.BASE + "\\Empty", "FromChild", "from the child");
        assertEquals("true", writer.output);
        assertEquals("from the child", EMPTY.getValue("FromChild").getData());
    }
}
