// Drives the controlled classes and prints what the metaobject recorded.
import java.lang.reflect.Modifier;

public class Main {
    static void staticMarker() { Metaobject.mutator(); }

    // The constructor's argument needs a branch while two uninitialized Kids are on the stack.
    static Kid make(boolean b) { return new Kid(b && !b); }

    public static void main(String[] args) throws Exception {
        Root a = new Root();
        Root b = new Root();
        Metaobject.mark("getter");
        a.getX();
        Metaobject.mark("setter");
        a.setX(3);
        Metaobject.mark("transient");
        a.touch(4);
        Metaobject.mark("returns");
        a.sign(5);
        a.sign(-5);
        a.sign(0);
        Metaobject.mark("setter on other receiver");
        a.setOther(b);
        Metaobject.mark("read other");
        a.peek(b);
        Metaobject.mark("write other");
        a.poke(b, 7);
        Metaobject.mark("long fields");
        a.pokeLong(b, 1L << 40);
        a.peekLong(b);
        Metaobject.mark("field access from outside");
        int v = b.x;
        b.x = v + 1;
        Metaobject.mark("exceptions");
        try { a.fail(1); } catch (IllegalStateException e) { }
        try { a.failRead(); } catch (IllegalStateException e) { }
        Metaobject.mark("markers");
        a.marked();
        a.modified();
        staticMarker();
        Metaobject.mark("loop and switches");
        System.out.println(a.loop(4) + " " + a.table(2) + " " + a.table(9) + " " + a.lookup(1000) + " " + a.lookup(5) + " " + a.sum(3));
        Metaobject.mark("synchronized and finally");
        a.guarded(0);
        a.guarded(2);
        Metaobject.mark("creation");
        Kid k = new Kid();
        k.getX();
        try { new Kid(true); } catch (IllegalArgumentException e) { }
        Metaobject.mark("creation with branching arguments");
        make(true);
        Metaobject.mark("end");
        Metaobject.dump();
        System.out.println("Root.secret public: " + Modifier.isPublic(Root.class.getDeclaredField("secret").getModifiers()));
        System.out.println("Hidden public: " + Modifier.isPublic(Hidden.class.getModifiers()));
        System.out.println("Kid(Metaobject): " + (Kid.class.getConstructor(Metaobject.class).newInstance(Metaobject.THE).metaobject == Metaobject.THE));
        if (args.length > 0) Class.forName("Modern").getMethod("run").invoke(null);
    }
}
