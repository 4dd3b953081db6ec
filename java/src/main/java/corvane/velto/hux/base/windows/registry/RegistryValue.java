package corvane.velto.hux.base.windows.registry;

/**
 * One value read from the registry: its name, its type and its data. The data is a
 * {@code byte[]} for {@link ValueType#REG_NONE} and {@link ValueType#REG_BINARY}, a
 * {@code String} for {@link ValueType#REG_SZ} and {@link ValueType#REG_EXPAND_SZ}, and an
 * {@code Integer} for {@link ValueType#REG_DWORD} and {@link ValueType#REG_DWORD_BIG_ENDIAN}.
 */
public class RegistryValue {
    private String name;
    private ValueType type;
    private Object data;

    /** Creates an empty value; the setters fill it. */
    public RegistryValue() {
    }

    /**
     * Sets the value's name; the empty name stands for the key's default value.
     *
     * @param name the value's name
     */
    public void setName(String name) {
        this.name = name;
    }

    /**
     * Sets the value's type.
     *
     * @param type the value's registry type
     */
    public void setType(ValueType type) {
        this.type = type;
    }

    /**
     * Sets the value's data.
     *
     * @param data a {@code byte[]}, {@code String} or {@code Integer}, according to the type
     */
    public void setData(Object data) {
        this.data = data;
    }

    /**
     * Gives the value's name.
     *
     * @return the name, empty for the key's default value
     */
    public String getName() {
        return name;
    }

    /**
     * Gives the value's type.
     *
     * @return the registry type
     */
    public ValueType getType() {
        return type;
    }

    /**
     * Gives the value's data.
     *
     * @return a {@code byte[]}, {@code String} or {@code Integer}, according to the type
     */
    public Object getData() {
        return data;
    }

    /**
     * Describes the value as {@code name (TYPE) = data}, bytes in hexadecimal.
     *
     * @return a readable description of the value
     */
    @Override
    public String toString() {
        String shown;
        if (data instanceof byte[]) {
            StringBuilder hex = new StringBuilder("[");
            for (byte b : (byte[]) data) {
                if (hex.length() > 1) {
                    hex.append(' ');
                }
                hex.append(String.format("%02X", b & 0xFF));
            }
            shown = hex.append(']').toString();
        } else if (data instanceof String) {
            shown = '"' + (String) data + '"';
        } else if (data instanceof Integer) {
            shown = data + String.format(" (0x%08X)", (Integer) data);
        } else {
            shown = String.valueOf(data);
        }
        String shownName = name == null ? "null" : name.isEmpty() ? "(Default)" : name;
        return shownName + " (" + type + ") = " + shown;
    }
}
