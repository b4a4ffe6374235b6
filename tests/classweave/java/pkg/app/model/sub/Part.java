// Listed through a subpackage of the wildcard.
package app.model.sub;

public class Part implements app.model.Named {
    String name = "part";
    public String getName() { return name; }
    public String name() { return name; }
}
