package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class GetValueTest {
    private static final RegistryKey TYPES = Keys.user(Keys.TYPES);

    static Stream<Arguments> everyType() {
        return Stream.of(
            Arguments.of("None", ValueType.REG_NONE, new byte[] {1, 2, 3}),
            Arguments.of("EmptyNone", ValueType.REG_NONE, new byte[0]),
            Arguments.of("Binary", ValueType.REG_BINARY, new byte[] {(byte) 0xDE, (byte) 0xAD, (byte) 0xBE, (byte) 0xEF}),
            Arguments.of("EmptyBinary", ValueType.REG_BINARY, new byte[0]),
            Arguments.of("Sz", ValueType.REG_SZ, "hello"),
            Arguments.of("EmptySz", ValueType.REG_SZ, ""),
            Arguments.of("Utf8Sz", ValueType.REG_SZ, "h\u00e9llo \u20ac"),
            Arguments.of("", ValueType.REG_SZ, "the default"),
            Arguments.of("ExpandDefined", ValueType.REG_EXPAND_SZ, "/opt/vdz/bin"),
            Arguments.of("ExpandUndefined", ValueType.REG_EXPAND_SZ, "%VDZ_UNDEFINED_VARIABLE%/x"),
            Arguments.of("Dword", ValueType.REG_DWORD, 1),
            Arguments.of("DwordMinusOne", ValueType.REG_DWORD, -1),
            // Read as little-endian, exactly as REG_DWORD: callers rely on it.
            Arguments.of("BigEndian", ValueType.REG_DWORD_BIG_ENDIAN, 16777216),
            // Data shorter than its type needs is read from the bytes it has.
            Arguments.of("SzNoNul", ValueType.REG_SZ, "abc"),
            Arguments.of("SzEmbeddedNul", ValueType.REG_SZ, "a"),
            Arguments.of("ShortDword", ValueType.REG_DWORD, 0x030201),
            Arguments.of("EmptyDword", ValueType.REG_DWORD, 0));
    }

    @ParameterizedTest(name = "\"{0}\" is {1}")
    @MethodSource("everyType")
    void convertsEachTypeToItsJavaForm(String name, ValueType type, Object data) {
        RegistryValue value = TYPES.getValue(name);
        assertEquals(name, value.getName());
        assertEquals(type, value.getType());
        if (data instanceof byte[]) {
            assertArrayEquals((byte[]) data, (byte[]) value.getData());
        } else {
            assertEquals(data, value.getData());
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"Link", "Multi", "Qword", "Unknown"})
    void typesWithoutAJavaFormRaise(String name) {
        Keys.assertRaises("Unsupported data type", () -> TYPES.getValue(name));
    }

    @Test
    void theResultHoldsTheVeryNameStringPassed() {
        String name = new String("Sz");
        assertSame(name, TYPES.getValue(name).getName());
    }

    @Test
    void valueNamesCompareWithoutRegardToCase() {
        assertEquals("hello", TYPES.getValue("SZ").getData());
    }

    @Test
    void failuresRaiseTheirMessages() {
        Keys.assertRaises("Error retreiving registry value", () -> TYPES.getValue("NoSuchValue"));
        Keys.assertRaises("Error opening registry key", () -> Keys.user(Keys.MISSING).getValue("Sz"));
        Keys.assertRaises("Error opening registry key", () -> new RegistryKey(null, Keys.TYPES).getValue("Sz"));
    }

    @Test
    void nullPathGivesNullQuietly() {
        assertNull(new RegistryKey(RootKey.HKEY_CURRENT_USER, null).getValue("Sz"));
    }

    @Test
    void nullNameIsRefused() {
        assertThrows(NullPointerException.class, () -> TYPES.getValue(null));
    }

    @Test
    void manyReadsGiveTheSameAnswer() {
        for (int i = 0; i < 10_000; i++) {
            assertEquals(1, TYPES.getValue("Dword").getData());
        }
    }
}
