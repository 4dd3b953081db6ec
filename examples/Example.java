import corvane.velto.hux.base.windows.registry.*;

/** Run with only the jar: java -cp build/lib/VureDedovuzuZiv.jar examples/Example.java */
public class Example {
    public static void main(String[] args) {
        RegistryKey key = new RegistryKey(RootKey.HKEY_CURRENT_USER, "Software\\VureDedovuzuZiv\\Demo");
        System.out.println(key + " exists: " + key.exists() + ", has subkeys: " + key.hasSubkeys());
        System.out.println(key.getValue("Text") + "\n" + key.getValue("Settings"));
        System.out.println("written: " + key.writeValue("FromJava", 2024) + ", read back: " + key.getValue("FromJava"));
        try { key.getValue("List"); } catch (RegistryException e) { System.out.println("List: " + e.getMessage()); }
    }
}
