package bench;

import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.RootKey;

/**
 * The JNI floor: the natives of RegistryKey with the same signatures, fields and JNI calls, over
 * a registry that answers at once. The difference to RegistryKey is the registry's share.
 */
public final class FloorKey {
    static {
        System.loadLibrary("VdzBenchFloor");
    }

    private final RootKey root;
    private final String path;

    public FloorKey(RootKey root, String path) {
        this.root = root;
        this.path = path;
    }

    public RootKey getRoot() {
        return root;
    }

    public String getPath() {
        return path;
    }

    public native boolean exists();

    public native boolean hasSubkeys();

    public native boolean hasValues();

    public native boolean hasValue(String name);

    public native RegistryValue getValue(String name);

    public native boolean writeValue(String name, String data);

    public native boolean writeValue(String name, int data);
}
