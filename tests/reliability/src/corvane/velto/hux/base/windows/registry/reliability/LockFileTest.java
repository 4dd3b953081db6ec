package corvane.velto.hux.base.windows.registry.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** The lock file beside the store, emptied by some other process of the user, must not bring a JVM down. */
class LockFileTest {
    @Test
    void aLockFileEmptiedUnderARunningJvmDoesNotKillIt() throws Exception {
        Jvm jvm = Jvm.start("cut-lock", "Software\\VdzLoad\\T0");
        int status = jvm.finish(60);
        assertTrue(jvm.output().contains("survived"), jvm.output());
        assertEquals(0, status, jvm.output());
    }
}
