import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;

/** Run from source with only the bundled jar on the class path: loads the library and uses it. */
public class CacheProbe {
    public static void main(String[] args) {
        System.out.println("exists=" + new RegistryKey(RootKey.HKEY_CURRENT_USER, "Software\\VdzLoad").exists());
    }
}
