package corvane.velto.hux.base.windows.registry;

/**
 * Raised when the registry cannot answer a query: the key cannot be opened, a value cannot be
 * read, or its type cannot be given to Java.
 */
public class RegistryException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception with the message that says what failed.
     *
     * @param message what failed, such as {@code "Error opening registry key"}
     */
    public RegistryException(String message) {
        super(message);
    }
}
