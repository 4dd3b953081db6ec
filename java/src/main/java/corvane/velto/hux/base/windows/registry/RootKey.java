package corvane.velto.hux.base.windows.registry;

/**
 * The predefined roots of the registry under which every {@link RegistryKey} lives.
 */
public enum RootKey {
    /** {@code HKEY_CLASSES_ROOT}: file associations and classes. */
    HKEY_CLASSES_ROOT(0x80000000),
    /** {@code HKEY_CURRENT_USER}: the settings of the user running the program. */
    HKEY_CURRENT_USER(0x80000001),
    /** {@code HKEY_LOCAL_MACHINE}: the settings of the machine. */
    HKEY_LOCAL_MACHINE(0x80000002),
    /** {@code HKEY_USERS}: the settings of every user. */
    HKEY_USERS(0x80000003),
    /** {@code HKEY_CURRENT_CONFIG}: the current hardware profile. */
    HKEY_CURRENT_CONFIG(0x80000005);

    private final int value;

    RootKey(int value) {
        this.value = value;
    }

    /**
     * Gives the handle value of this root as the registry knows it.
     *
     * @return the root's handle value, {@code 0x80000000} and on
     */
    public int getValue() {
        return value;
    }
}
