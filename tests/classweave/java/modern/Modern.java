// Code that needs newer class-file features: lambdas, string concatenation, nested access.
import java.util.function.IntSupplier;

public class Modern extends Root {
    private int inner = 2;

    class Nested {
        int twice() { return inner * 2; }
    }

    public int viaLambda() {
        IntSupplier s = () -> inner + x;
        return s.getAsInt();
    }

    public static void run() {
        Modern m = new Modern();
        Metaobject.mark("lambda");
        String text = "value " + m.viaLambda() + " nested " + m.new Nested().twice();
        Metaobject.dump();
        System.out.println(text);
    }
}
