// Drives the classes of the package tests and prints what the metaobject recorded.
package app;

import app.model.Item;
import app.model.Listy;
import app.model.Tweaked;
import app.model.sub.Part;
import app.other.Plain;
import rt.Metaobject;

public class PackageMain {
    public static void main(String[] args) {
        Metaobject.mark("item");
        Item item = new Item();
        item.setQty(4);
        item.getQty();
        Metaobject.mark("part");
        new Part().getName();
        Metaobject.mark("uncontrolled");
        new Plain().setN(1);
        new Tweaked().twice();
        new Listy().count();
        Metaobject.mark("end");
        Metaobject.dump();
        System.out.println("Item extends " + Item.class.getSuperclass().getName());
        System.out.println("Part extends " + Part.class.getSuperclass().getName());
        System.out.println("Plain extends " + Plain.class.getSuperclass().getName());
    }
}
