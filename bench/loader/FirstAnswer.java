import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

/**
 * Prints the milliseconds from the first use of RegistryKey to the first getValue answer: wall
 * clock, and the main thread's CPU time, which other processes on a busy machine disturb less.
 *
 * <pre>  FirstAnswer [ROOT PATH NAME]   (default: HKEY_CURRENT_USER Software\Fixture Text)</pre>
 */
public class FirstAnswer {
    public static void main(String[] args) {
        RootKey root = args.length == 3 ? RootKey.valueOf(args[0]) : RootKey.HKEY_CURRENT_USER;
        String path = args.length == 3 ? args[1] : "Software\\Fixture";
        String name = args.length == 3 ? args[2] : "Text";
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long cpuStart = threads.getCurrentThreadCpuTime();
        long start = System.nanoTime();
        RegistryKey key = new RegistryKey(root, path);
        Object value = key.getValue(name);
        long end = System.nanoTime();
        long cpuEnd = threads.getCurrentThreadCpuTime();
        if (value == null) {
            throw new IllegalStateException("no answer");
        }
        System.out.printf("%.1f %.1f%n", (end - start) / 1e6, (cpuEnd - cpuStart) / 1e6);
    }
}
