package corvane.velto.hux.base.windows.registry;

/**
 * A key of the registry, named by its root and its path below that root, such as
 * {@code new RegistryKey(RootKey.HKEY_CURRENT_USER, "Software\\Vendor\\Product")}.
 *
 * <p>The object only names the key: every method opens the key afresh, does its work and
 * closes it again, so a {@code RegistryKey} may name a key that does not exist (yet) and may be
 * shared between threads. Nothing here creates a key.
 *
 * <p>The native library {@code VureDedovuzuZiv} is loaded when the class is first used.
 *
 * <p>On Windows the keys are the system registry's. Elsewhere they are kept in two text files
 * in regedit's {@code .reg} form: the user's ({@code HKEY_CURRENT_USER}) in the file named by
 * the environment variable {@code VUREDEDOVUZUZIV_REGISTRY}, else
 * {@code $XDG_DATA_HOME/VureDedovuzuZiv/registry.reg} ({@code ~/.local/share/...} without
 * {@code XDG_DATA_HOME}); the machine's ({@code HKEY_LOCAL_MACHINE} and the roots shown on it)
 * in {@code VUREDEDOVUZUZIV_MACHINE_REGISTRY}, else
 * {@code /var/lib/VureDedovuzuZiv/machine.reg}. When only {@code VUREDEDOVUZUZIV_REGISTRY} is
 * set, that one file holds every root. A file with a line that does not parse is still read
 * from its other lines, is not written until it is fixed, and is reported once on standard
 * error; {@code reg check} shows where it fails.
 */
public class RegistryKey {
    static {
        NativeLibrary.load();
    }

    /** The root under which the key lives; read by the native methods. */
    private final RootKey root;

    /** The key's path below its root, with backslashes between its parts; read by the native methods. */
    private final String path;

    /**
     * Names a key. The arguments are taken as given, nulls included:
     *
     * <ul>
     *   <li>a null root names a key that cannot be opened: {@link #exists()} and the
     *       {@code writeValue} methods answer false, the other queries raise
     *       {@link RegistryException} ("Error opening registry key");
     *   <li>a null path fails early, before the registry is asked: every method answers false
     *       ({@link #getValue(String)} answers null), and none raises an exception.
     * </ul>
     *
     * @param root the root under which the key lives
     * @param path the path below the root, parts separated by backslashes; the empty path names
     *     the root itself
     */
    public RegistryKey(RootKey root, String path) {
        this.root = root;
        this.path = path;
    }

    /**
     * Gives the root under which the key lives.
     *
     * @return the root, as given to the constructor
     */
    public RootKey getRoot() {
        return root;
    }

    /**
     * Gives the key's path below its root.
     *
     * @return the path, as given to the constructor
     */
    public String getPath() {
        return path;
    }

    /**
     * Tells whether the key exists and can be opened for reading. Never raises
     * {@link RegistryException}.
     *
     * @return true when the key can be opened for reading, false otherwise
     */
    public native boolean exists();

    /**
     * Tells whether the key holds at least one subkey.
     *
     * @return true when the key has subkeys
     * @throws RegistryException when the key cannot be opened or its subkeys cannot be counted
     */
    public native boolean hasSubkeys();

    /**
     * Tells whether the key holds at least one value, its default value included once set.
     *
     * @return true when the key has values
     * @throws RegistryException when the key cannot be opened or its values cannot be counted
     */
    public native boolean hasValues();

    /**
     * Tells whether the key holds a value of the given name.
     *
     * @param name the value's name; the empty name asks for the key's default value
     * @return true when the value exists
     * @throws RegistryException when the key cannot be opened or the value is missing
     * @throws NullPointerException when name is null
     */
    public native boolean hasValue(String name);

    /**
     * Reads one value of the key.
     *
     * @param name the value's name; the empty name reads the key's default value
     * @return the value, with its name (the very String given), type and data
     * @throws RegistryException when the key cannot be opened, the value cannot be read, its
     *     text cannot be expanded, or its type has no Java form here
     * @throws NullPointerException when name is null
     */
    public native RegistryValue getValue(String name);

    /**
     * Stores a text value ({@code REG_SZ}) in the key, replacing any value of that name. The
     * key must exist: it is never created. Never raises {@link RegistryException}.
     *
     * @param name the value's name; the empty name sets the key's default value
     * @param data the text to store
     * @return true when the value was stored, false otherwise
     * @throws NullPointerException when name or data is null
     */
    public native boolean writeValue(String name, String data);

    /**
     * Stores a 32-bit integer value ({@code REG_DWORD}) in the key, replacing any value of that
     * name. The key must exist: it is never created. Never raises {@link RegistryException}.
     *
     * @param name the value's name; the empty name sets the key's default value
     * @param data the integer to store
     * @return true when the value was stored, false otherwise
     * @throws NullPointerException when name is null
     */
    public native boolean writeValue(String name, int data);

    /**
     * Names the key as {@code ROOT\path}.
     *
     * @return the key's full name
     */
    @Override
    public String toString() {
        return root + "\\" + path;
    }
}
