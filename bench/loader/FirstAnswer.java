import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

/**
 * Prints the milliseconds from the first use of RegistryKey to the first getValue answer: wall
 * clock, and the main thread's CPU time, which other processes on a busy machine disturb less.
 */
public class FirstAnswer {
    public static void main(String[] args) {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long cpuStart = threads.getCurrentThreadCpuTime();
        long start = System.nanoTime();
        RegistryKey key = new RegistryKey(RootKey.HKEY_CURRENT_USER, "Software\\Fixture");
        Object value = key.getValue("Text");
        long end = System.nanoTime();
        long cpuEnd = threads.getCurrentThreadCpuTime();
        if (value == null) {
            throw new IllegalStateException("no answer");
        }
        System.out.printf("%.1f %.1f%n", (end - start) / 1e6, (cpuEnd - cpuStart) / 1e6);
    }
}
