// Test runtime for rewritten classes: records every daemon call as one line.
import java.util.ArrayList;
import java.util.IdentityHashMap;
import java.util.List;

public class Metaobject {
    public static final Metaobject THE = new Metaobject();
    public static final List<String> log = new ArrayList<String>();
    private static final IdentityHashMap<Object, String> names = new IdentityHashMap<Object, String>();

    // Objects are named by class and order of first appearance: Root#1, Kid#2, ...
    public static String name(Object o) {
        String n = names.get(o);
        if (n == null) {
            n = o.getClass().getName() + "#" + (names.size() + 1);
            names.put(o, n);
        }
        return n;
    }

    public void preDaemon(Object o, int kind) { log.add("pre " + name(o) + " " + kind); }

    public void postDaemon(Object o, int kind, boolean modified) {
        log.add("post " + name(o) + " " + kind + " " + modified);
    }

    public static void mutator() {}
    public static void modify() {}

    public static void mark(String what) { log.add("== " + what); }

    public static void dump() {
        for (String s : log) System.out.println(s);
        log.clear();
    }
}
