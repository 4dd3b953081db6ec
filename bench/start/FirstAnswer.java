import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;

/** A JVM's first registry answer: from the first use of the class to getValue's answer, in ns. */
public final class FirstAnswer {
    public static void main(String[] args) {
        long t0 = System.nanoTime();
        Object value = new RegistryKey(RootKey.valueOf(args[0]), args[1]).getValue(args[2]);
        long t1 = System.nanoTime();
        if (value == null) {
            System.exit(1);
        }
        System.out.println(t1 - t0);
    }
}
