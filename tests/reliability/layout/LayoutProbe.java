import corvane.velto.hux.base.windows.registry.RegistryException;
import corvane.velto.hux.base.windows.registry.RegistryKey;
import corvane.velto.hux.base.windows.registry.RegistryValue;
import corvane.velto.hux.base.windows.registry.RootKey;
import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Answers one command a line from stdin, one line each, so that a script can
 * interleave its calls with another user's writes in one JVM:
 *   get ROOT PATH NAME     the value's data, or "-" when there is none
 *   exists ROOT PATH       true or false
 *   put ROOT PATH NAME TEXT  writeValue's answer
 *   hasSubkeys ROOT PATH   true or false, or "raised"
 *   hasValues ROOT PATH    true or false, or "raised"
 * Paths have no spaces.
 */
public class LayoutProbe {
    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, "UTF-8"));
        for (String line; (line = in.readLine()) != null; ) {
            String[] w = line.split(" ", 5);
            RegistryKey key = new RegistryKey(RootKey.valueOf(w[1]), w[2]);
            String answer;
            switch (w[0]) {
                case "get":
                    RegistryValue value = null;
                    try {
                        value = key.exists() && key.hasValue(w[3]) ? key.getValue(w[3]) : null;
                    } catch (RegistryException e) {
                        value = null;  // hasValue raises for a missing value
                    }
                    answer = value == null ? "-" : String.valueOf(value.getData());
                    break;
                case "exists":
                    answer = String.valueOf(key.exists());
                    break;
                case "put":
                    answer = String.valueOf(key.writeValue(w[3], w[4]));
                    break;
                case "hasSubkeys":
                case "hasValues":
                    try {
                        answer = String.valueOf(w[0].equals("hasSubkeys") ? key.hasSubkeys() : key.hasValues());
                    } catch (RegistryException e) {
                        answer = "raised";
                    }
                    break;
                default:
                    answer = "?";
            }
            System.out.println(answer);
            System.out.flush();
        }
    }
}
