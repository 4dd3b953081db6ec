package corvane.velto.hux.base.windows.registry;

/**
 * The type of a registry value, named as the registry names it.
 */
public enum ValueType {
    /** {@code REG_NONE} (0): bytes of no declared type, read as a {@code byte[]}. */
    REG_NONE(0),
    /** {@code REG_SZ} (1): a text, read as a {@code String}. */
    REG_SZ(1),
    /** {@code REG_EXPAND_SZ} (2): a text with {@code %NAME%} references, read expanded as a {@code String}. */
    REG_EXPAND_SZ(2),
    /** {@code REG_BINARY} (3): bytes, read as a {@code byte[]}. */
    REG_BINARY(3),
    /** {@code REG_DWORD} (4): a 32-bit integer, read as an {@code Integer}. */
    REG_DWORD(4),
    /**
     * {@code REG_DWORD_BIG_ENDIAN} (5): a 32-bit integer, read as an {@code Integer} from its
     * bytes taken in little-endian order, exactly as {@link #REG_DWORD}.
     */
    REG_DWORD_BIG_ENDIAN(5),
    /** {@code REG_LINK} (6): a symbolic link; not readable through this API. */
    REG_LINK(6),
    /** {@code REG_MULTI_SZ} (7): a list of texts; not readable through this API. */
    REG_MULTI_SZ(7),
    /** {@code REG_QWORD} (11): a 64-bit integer; not readable through this API. */
    REG_QWORD(11);

    private final int code;

    ValueType(int code) {
        this.code = code;
    }

    /**
     * Gives the registry's number for this type.
     *
     * @return the type code, as stored in the registry
     */
    public int getCode() {
        return code;
    }
}
