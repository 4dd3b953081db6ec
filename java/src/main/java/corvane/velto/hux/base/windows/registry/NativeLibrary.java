package corvane.velto.hux.base.windows.registry;

/** Loads the native library that implements the methods of {@link RegistryKey}. */
final class NativeLibrary {
    static final String NAME = "VureDedovuzuZiv";

    private NativeLibrary() {
    }

    static void load() {
        try {
            System.loadLibrary(NAME);
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError clear = new UnsatisfiedLinkError("Cannot load the native library '"
                    + NAME + "' (" + System.mapLibraryName(NAME) + ") from java.library.path="
                    + System.getProperty("java.library.path") + ": " + e.getMessage());
            clear.initCause(e);
            throw clear;
        }
    }
}
