package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** No value the library agrees to write may make the store unreadable to the next process. */
class BigValueTest {
    @Test
    void aValueTooBigForTheFileNeverLocksOtherProcessesOut() throws Exception {
        // Past the longest line the store reads back (64 MiB).
        char[] text = new char[70 << 20];
        Arrays.fill(text, 'x');
        boolean written = Driver.key("Software\\VdzLoad\\T0").writeValue("Huge", new String(text));
        Jvm fresh = Jvm.start("exists", "Software\\VdzLoad\\T0");
        assertEquals(0, fresh.finish(120), fresh.output());
        assertTrue(fresh.output().contains("exists true"),
                "writeValue answered " + written + ", and now a new process cannot load the store: " + fresh.output());
    }
}
