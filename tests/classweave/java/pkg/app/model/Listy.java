// Listed, with a base class that is not among the inputs.
package app.model;

public class Listy extends java.util.ArrayList<String> {
    public int count() { return size(); }
}
