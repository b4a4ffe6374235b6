// Listed by the package wildcard: becomes a subclass of app.Root.
package app.model;

public class Item {
    int qty;
    public void setQty(int q) { qty = q; }
    public int getQty() { return qty; }
}
