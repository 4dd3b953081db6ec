package corvane.velto.hux.base.windows.registry;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/** Runs with the store's test seam on: the value "Growing" grows after each size query. */
class GrowingValueTest {
    @Test
    void aValueThatGrowsBetweenTheTwoQueriesRaises() {
        Keys.assertRaises("Error retreiving registry value", () -> Keys.user(Keys.TYPES).getValue("Growing"));
    }

    @Test
    void otherValuesReadAsUsual() {
        assertEquals("hello", Keys.user(Keys.TYPES).getValue("Sz").getData());
    }
}
