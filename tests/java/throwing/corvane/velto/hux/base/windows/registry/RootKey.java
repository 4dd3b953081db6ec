package corvane.velto.hux.base.windows.registry;

/** A stand-in for the real roots whose HKEY_CURRENT_CONFIG cannot give its value. */
public enum RootKey {
    HKEY_CLASSES_ROOT(0x80000000),
    HKEY_CURRENT_USER(0x80000001),
    HKEY_LOCAL_MACHINE(0x80000002),
    HKEY_USERS(0x80000003),
    HKEY_CURRENT_CONFIG(0x80000005) {
        @Override
        public int getValue() {
            throw new IllegalStateException("no value for this root");
        }
    };

    private final int value;

    RootKey(int value) {
        this.value = value;
    }

    public int getValue() {
        return value;
    }
}
