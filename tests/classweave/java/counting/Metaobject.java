// Counting runtime for the whole-program test: daemon calls per kind, printed at exit.
import java.util.concurrent.atomic.AtomicLongArray;
public class Metaobject {
    public static final Metaobject THE = new Metaobject();
    static final AtomicLongArray pre = new AtomicLongArray(16), post = new AtomicLongArray(16);
    static { Runtime.getRuntime().addShutdownHook(new Thread() { public void run() {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < 16; i++) if (pre.get(i) + post.get(i) != 0) b.append(" k" + i + "=" + pre.get(i) + "/" + post.get(i));
        System.err.println(b); } }); }
    public void preDaemon(Object o, int kind) { pre.incrementAndGet(kind); }
    public void postDaemon(Object o, int kind, boolean modified) { post.incrementAndGet(kind); }
    public static void mutator() {}
    public static void modify() {}
}
