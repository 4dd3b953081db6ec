import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RootKey;

/** Writes one value into the store named by the environment, and reads it back. */
public class WriteOnce {
    public static void main(String[] args) {
        RegistryKey root = new RegistryKey(RootKey.HKEY_CURRENT_USER, "");
        if (!root.writeValue("run", args[0]) || !args[0].equals(root.getValue("run").getData())) {
            System.exit(1);
        }
    }
}
