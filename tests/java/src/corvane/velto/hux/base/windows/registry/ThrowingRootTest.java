package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Runs with a RootKey whose HKEY_CURRENT_CONFIG throws from getValue(): every native lets
 * that very exception reach the caller.
 */
class ThrowingRootTest {
    static Stream<Arguments> everyNative() {
        return Stream.of(
            Arguments.of("exists", (Consumer<RegistryKey>) RegistryKey::exists),
            Arguments.of("hasSubkeys", (Consumer<RegistryKey>) RegistryKey::hasSubkeys),
            Arguments.of("hasValues", (Consumer<RegistryKey>) RegistryKey::hasValues),
            Arguments.of("hasValue", (Consumer<RegistryKey>) k -> k.hasValue("x")),
            Arguments.of("getValue", (Consumer<RegistryKey>) k -> k.getValue("x")),
            Arguments.of("writeValue(String)", (Consumer<RegistryKey>) k -> k.writeValue("x", "y")),
            Arguments.of("writeValue(int)", (Consumer<RegistryKey>) k -> k.writeValue("x", 1)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("everyNative")
    void theRootsExceptionReachesTheCaller(String name, Consumer<RegistryKey> call) {
        RegistryKey key = new RegistryKey(RootKey.HKEY_CURRENT_CONFIG, "");
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> call.accept(key));
        assertEquals("no value for this root", e.getMessage());
    }

    @Test
    void otherRootsStillWork() {
        assertTrue(new RegistryKey(RootKey.HKEY_CURRENT_USER, Keys.BASE).exists());
    }
}
