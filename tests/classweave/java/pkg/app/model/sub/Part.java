// Listed through a subpackage of the wildcard.
package app.model.sub;

public class Part {
    String name = "part";
    public String getName() { return name; }
}
