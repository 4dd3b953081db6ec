/** Loads a library from a class loader that cannot see the registry classes. */
public class ForeignLoader {
    public static void load(String path) {
        System.load(path);
    }
}
