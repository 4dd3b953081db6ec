import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;

/** Run by LibraryLoadingTest in a fresh JVM: reads a value, writes one and reads it back. */
public class Probe {
    public static void main(String[] args) {
        RegistryKey key = new RegistryKey(RootKey.HKEY_CURRENT_USER, "Software\\Fixture");
        System.out.println(key.getValue("Text"));
        System.out.println(key.writeValue("Written", 7) + " " + key.getValue("Written"));
    }
}
